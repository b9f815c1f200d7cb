// Preloaded into korvane-drive by the randomized test: statx answers as on a
// file system that keeps no birth times (no STATX_BTIME in the mask).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) {
    using Statx = int (*)(int, const char*, int, unsigned int, struct statx*);
    static const auto real = reinterpret_cast<Statx>(::dlsym(RTLD_NEXT, "statx"));
    const int result = real(dir, path, flags, mask, out);
    if (result == 0) {
        out->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
        out->stx_btime = {};
    }
    return result;
}
