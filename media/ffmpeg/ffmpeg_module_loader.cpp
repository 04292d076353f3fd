/*
 * Finds the FFmpeg module, loads it once and hands out the backend its entry point returns. The
 * path comes from useFfmpegModuleAt() if that was called first, otherwise from the folder of the
 * running executable. The outcome of the first attempt, backend or error text, is kept for later
 * callers.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "core/errors.hpp"
#include "ffmpeg/ffmpeg_module.hpp"

#ifndef PELORA_MEDIA_MODULE
#error "PELORA_MEDIA_MODULE: the module's path relative to the tool's folder"
#endif

namespace pelora::media {
namespace {

std::mutex pathLock;
std::string chosenPath;

// Beside the tool as installed (bin/../lib/.../pelora/), and so in the build
// tree; or where useFfmpegModuleAt() says.
std::string modulePath() {
    {
        const std::lock_guard<std::mutex> hold(pathLock);
        if (!chosenPath.empty()) return chosenPath;
    }
    // readlink adds no terminating zero, so the string is built from the returned length. If the
    // link cannot be read, the current folder is used.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = ".";
    if (n > 0) {
        const std::string exe(self, static_cast<std::size_t>(n));
        folder = exe.substr(0, exe.find_last_of('/'));
    }
    return folder + "/" + PELORA_MEDIA_MODULE;
}

}  // namespace

void useFfmpegModuleAt(const std::string& path) {
    const std::lock_guard<std::mutex> hold(pathLock);
    chosenPath = path;
}

const MediaBackend& ffmpegBackend() {
    // A failed load returns normally from the lambda, so it counts as done: later calls throw the
    // same message without trying again.
    static std::once_flag once;
    static const MediaBackend* backend = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        const std::string path = modulePath();
        // RTLD_NOW makes unresolved functions fail here, where they can be reported, and
        // RTLD_LOCAL keeps the module's symbols out of later lookups. The handle is never closed,
        // as the backend's code lives in it.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            failure = "cannot load the FFmpeg module: " + std::string(why ? why : path);
            return;
        }
        using Entry = const MediaBackend* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(module, "pelora_media_backend"));
        if (!entry) {
            failure = "cannot load the FFmpeg module: " + path + " has no entry point";
            return;
        }
        backend = entry();
    });
    if (!backend) throw MediaError(failure);
    return *backend;
}

}  // namespace pelora::media
