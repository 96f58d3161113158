// File news from the program's own image watch: told when the file changed
// and its writer is done with it, exactly when the program would read it
// again.
#include "file_news_source.h"

#include "image_watch.h"

struct file_news_source {
    image_watch *watch;
};

file_news_source *file_news_source_start(const char *name) { return new file_news_source{image_watch_start(name)}; }

void file_news_source_seen(file_news_source *, const image_stamp *) {}

bool file_news_source_quiet(file_news_source *s) { return image_watch_quiet_since_look(s->watch); }

bool file_news_source_wait(file_news_source *s) { return image_watch_wait(s->watch, 100) == watch_news::changed; }
