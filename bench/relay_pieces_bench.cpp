// How the file sink reaches the kernel: one write per piece, as the relay
// once made it, against the pieces of one read in one write, as relay_read
// makes it. Both read the same bytes from a pipe, one 4095-byte batch of
// whole lines per iteration, and append them to a file on tmpfs through the
// file sink; only the number of writes differs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "relay/file_sink.h"
#include "relay/relay.h"

static const size_t RELAY_CAPACITY = size_t{256} * 1024;
alignas(4096) static char relay_storage[RELAY_CAPACITY];

struct relay_fixture {
    int pipe_fds[2] = {-1, -1};
    file_sink file;
    relay state;
    std::vector<char> chunk; // whole lines, one earlier read's worth
    long lines = 0;
};

static bool open_fixture(relay_fixture *f, long len) {
    if (pipe2(f->pipe_fds, O_CLOEXEC) == -1) {
        return false;
    }
    const char *dir = std::getenv("RELAY_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/dev/shm") + "/relay_pieces_bench.out";
    int opened = file_sink_start(&f->file, path.c_str());
    unlink(path.c_str());
    relay_init(&f->state, relay_storage, RELAY_CAPACITY);
    if (!relay_add_sink(&f->state, &file_sink_kind, &f->file)) {
        return false;
    }
    f->lines = static_cast<long>(PIECE_MAX) / len;
    f->chunk.assign(static_cast<size_t>(f->lines * len), 'x');
    for (long i = 0; i < f->lines; i++) {
        f->chunk[static_cast<size_t>((i + 1) * len - 1)] = '\n';
    }
    return opened == 0;
}

static void close_fixture(relay_fixture *f) {
    close(f->pipe_fds[0]);
    close(f->pipe_fds[1]);
    file_sink_close(&f->file);
}

// Keeps the tmpfs file from growing without bound; both variants pay it.
static void refill(relay_fixture *f, long round) {
    if ((round & 4095) == 0) {
        (void)!ftruncate(f->file.fd, 0);
    }
    (void)!write(f->pipe_fds[1], f->chunk.data(), f->chunk.size());
}

// The relay as it was: a read into the 4095 bytes the old buffer left,
// then each line handed to the file on its own.
static void relay_per_piece(relay_fixture *f) {
    ssize_t got = read(f->pipe_fds[0], relay_storage, PIECE_MAX);
    if (got <= 0) {
        return;
    }
    size_t held = static_cast<size_t>(got);
    size_t start = 0;
    for (;;) {
        void *newline = std::memchr(relay_storage + start, '\n', held - start);
        if (newline == nullptr) {
            break;
        }
        size_t end = static_cast<size_t>(static_cast<char *>(newline) - relay_storage) + 1;
        pieces run;
        run.data = relay_storage + start;
        run.len = end - start;
        size_t done = 0;
        sink_failure failed;
        file_sink_write(&f->file, &run, &done, &failed);
        start = end;
    }
}

// Reads one refilled batch per iteration through `step`.
static void run_relay(benchmark::State &state, void (*step)(relay_fixture *)) {
    relay_fixture f;
    if (!open_fixture(&f, state.range(0))) {
        state.SkipWithError("cannot set up the pipe and file");
        return;
    }
    long round = 0;
    for (auto _ : state) {
        refill(&f, round++);
        step(&f);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.chunk.size()));
    close_fixture(&f);
}

static void relay_coalesced(relay_fixture *f) {
    relay_read(&f->state, f->pipe_fds[0], SIZE_MAX, 0);
}

static void per_piece(benchmark::State &state) {
    run_relay(state, relay_per_piece);
}

static void coalesced(benchmark::State &state) {
    run_relay(state, relay_coalesced);
}

BENCHMARK(per_piece)->Arg(20)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(coalesced)->Arg(20)->Arg(100)->Arg(1000)->Arg(4000);

BENCHMARK_MAIN();
