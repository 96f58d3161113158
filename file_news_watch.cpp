// File news from the program's own image watch: told when the file changed
// and its writer is done with it, exactly when the program would read it
// again.
#include "file_news_source.h"

#include "image_watch.h"

struct file_news_source {
    image_watch *watch;
    unsigned long told;   // what the watch had told when the file was last to be read
};

file_news_source *file_news_source_start(const char *name)
{
    image_watch *w = image_watch_start(name);
    return new file_news_source{w, image_watch_told(w)};
}

void file_news_source_seen(file_news_source *, const image_stamp *) {}

// Nothing told since the read began: it saw the file whole.
bool file_news_source_quiet(file_news_source *s) { return image_watch_told(s->watch) == s->told; }

bool file_news_source_wait(file_news_source *s)
{
    if (image_watch_wait(s->watch, 100) != watch_news::changed) return false;
    s->told = image_watch_told(s->watch);
    return true;
}
