// One write(2) that lasts: slow_one_write SOURCE TARGET SECONDS DONE
// writes SOURCE's bytes over the start of TARGET (not truncated) in a
// single write whose source buffer is not there yet: its pages fault, and
// a thread of ours gives them their bytes only SECONDS later. The kernel
// stamps the file's times as the write begins, so when it ends the file
// holds new bytes under a stamp set seconds before. Then it closes TARGET
// and creates DONE. Needs userfaultfd for kernel faults (root, or
// vm.unprivileged_userfaultfd).
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: slow_one_write SOURCE TARGET SECONDS DONE\n");
        return 2;
    }
    std::vector<char> data;
    if (FILE *f = std::fopen(argv[1], "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    } else {
        die(argv[1]);
    }
    const double seconds = std::atof(argv[3]);
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t length = (data.size() + page - 1) / page * page;

    const int uffd = int(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd < 0) die("userfaultfd");
    uffdio_api api = {};
    api.api = UFFD_API;
    if (ioctl(uffd, UFFDIO_API, &api) != 0) die("UFFDIO_API");
    void *area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) die("mmap");
    uffdio_register reg = {};
    reg.range = {reinterpret_cast<unsigned long long>(area), length};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) die("UFFDIO_REGISTER");

    // The bytes arrive late, all at once, for the first fault.
    std::vector<char> source(length, 0);
    std::memcpy(source.data(), data.data(), data.size());
    std::thread late([&] {
        pollfd p = {uffd, POLLIN, 0};
        if (poll(&p, 1, -1) != 1) die("poll");
        uffd_msg msg;
        if (read(uffd, &msg, sizeof msg) != sizeof msg) die("read userfaultfd");
        const timespec pause = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
        nanosleep(&pause, nullptr);
        uffdio_copy copy = {};
        copy.dst = reinterpret_cast<unsigned long long>(area);
        copy.src = reinterpret_cast<unsigned long long>(source.data());
        copy.len = length;
        if (ioctl(uffd, UFFDIO_COPY, &copy) != 0) die("UFFDIO_COPY");
    });

    const int fd = open(argv[2], O_WRONLY | O_CLOEXEC);
    if (fd < 0) die(argv[2]);
    const ssize_t wrote = write(fd, area, data.size());
    late.join();
    if (wrote != ssize_t(data.size())) die("write");
    if (close(fd) != 0) die("close");
    if (FILE *f = std::fopen(argv[4], "w")) std::fclose(f);
    return 0;
}
