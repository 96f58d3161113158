// Where file_news hears of changes: the program's own image watch where
// the build has it, else the file's stamp. Each waits at most a tenth of a
// second, so that Ctrl-C and a directory gone away are seen meanwhile.
#ifndef FILE_NEWS_SOURCE_H
#define FILE_NEWS_SOURCE_H

#include "image_file.h"

struct file_news_source;

file_news_source *file_news_source_start(const char *name);
void file_news_source_seen(file_news_source *s, const image_stamp *stamp);
bool file_news_source_quiet(file_news_source *s);

// Whether the file changed and its writer is done; false after a tenth of
// a second without.
bool file_news_source_wait(file_news_source *s);

#endif
