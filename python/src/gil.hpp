#pragma once
// The GIL let go around work that needs no Python, for the module's files.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>

#include <pthread.h>
#include <sched.h>

// The GIL let go for a conversion, and taken back so that returning threads
// seldom sleep for it. In CPython up to 3.11 a thread that finds the GIL held
// sleeps until the holder wakes it: with short calls from many threads that
// wake-up (tens of microseconds on a virtual machine) is paid at almost every
// return, one thread after another, and caps the calls a second whatever the
// number of threads. So a returning thread first waits its turn among
// pelora's returning threads, and the one whose turn it is waits awake until
// no thread holds the GIL. Waiting stays awake only while the GIL moves:
// once one holder has kept it for kSpinLimit (Python code running, not
// another thread passing through), or after kSpinMost in all, it sleeps in
// the interpreter's own wait.
// A limit counted from the start of the wait lets 15 threads fall into the
// slow wait together and stay there (measured: a seventh of 8 threads'
// calls a second). The
// waiting threads yield the processor now and then so that, with more
// threads than processors, a holder that was preempted runs. In these
// versions the interpreter's current thread state is the GIL holder's; from
// 3.12 it is each thread's own, and the GIL is taken back plainly.
#if PY_VERSION_HEX < 0x030C0000 && !defined(PYPY_VERSION)
#define PELORA_GIL_SPIN 1
#endif

namespace pelora::python {

class Unlocked {
public:
    Unlocked() : saved_(PyEval_SaveThread()) {}
    ~Unlocked() {
#ifdef PELORA_GIL_SPIN
        const auto begun = std::chrono::steady_clock::now();
        auto until = begun + kSpinLimit;
        bool turn = false;
        PyThreadState* holder = nullptr;
        for (unsigned spins = 0;; ++spins) {
            // Read before trying: waiting threads then share the line until it is free.
            if (!turn && !returning().load(std::memory_order_relaxed)) {
                turn = !returning().exchange(true, std::memory_order_acquire);
            }
            PyThreadState* now = _PyThreadState_UncheckedGet();
            if (turn && now == nullptr) break;
            if (spins % 64 == 63) {
                // Every handover restarts the limit, so a queue of short calls is drained awake.
                const auto clock = std::chrono::steady_clock::now();
                if (clock > begun + kSpinMost) break;
                if (now != holder) {
                    holder = now;
                    until = clock + kSpinLimit;
                } else if (clock > until) {
                    break;
                }
                sched_yield();
            }
            pause();
        }
        PyEval_RestoreThread(saved_);
        if (turn) returning().store(false, std::memory_order_release);
#else
        PyEval_RestoreThread(saved_);
#endif
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // A child forked while a thread had its turn would wait out every return.
    static void forgetTurnsAtFork() {
#ifdef PELORA_GIL_SPIN
        pthread_atfork(nullptr, nullptr, [] { returning().store(false, std::memory_order_relaxed); });
#endif
    }

private:
#ifdef PELORA_GIL_SPIN
    static constexpr std::chrono::microseconds kSpinLimit{200};
    // However often the GIL moves: threads that keep passing it among
    // themselves may never leave it free to be seen, and past the
    // interpreter's own switch interval its wait hands it over anyway.
    static constexpr std::chrono::milliseconds kSpinMost{5};
    static std::atomic<bool>& returning() {
        static std::atomic<bool> taken{false};
        return taken;
    }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
#endif
    PyThreadState* saved_;
};

}  // namespace pelora::python
