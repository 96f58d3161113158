// News of one file for cuboide-check --watch: it blocks until what stands
// under the name may have changed and its writer looks done, until Ctrl-C,
// or until the file's directory is gone. It only looks at the file's
// stamp, never at its bytes, so nothing is read while nothing changes.
#ifndef FILE_NEWS_H
#define FILE_NEWS_H

#include "image_file.h"

#include <string>

enum class file_event {
    changed,          // look at the file again
    interrupted,      // Ctrl-C
    directory_gone,   // the directory the name lies in is no more
};

struct file_news {
    std::string name, directory;
    bool present = false;   // what was last looked at: a file, and its stamp
    image_stamp stamp{};
};

// Starts watching `name`; Ctrl-C from now on ends the next wait.
void file_news_start(file_news &n, const char *name);

// What was looked at last: the stamp the file had when it was opened, or
// nullptr when it could not be: then what stands there now.
void file_news_seen(file_news &n, const image_stamp *stamp);

file_event file_news_wait(file_news &n);

#endif
