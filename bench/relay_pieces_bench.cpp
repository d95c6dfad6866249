// How the file sink reaches the kernel: one write per piece, as do_output
// makes it, against the pieces of one read in one write, as listen_child
// makes it. Both read the same bytes from a pipe into the line buffer and
// append them to a file on tmpfs; only the number of writes differs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "relay/line_buffer.h"
#include "relay/sinks.h"

struct relay_fixture {
    int pipe_fds[2] = {-1, -1};
    output_params params{};
    std::vector<char> chunk; // whole lines, at most one read's worth
    long lines = 0;
};

static bool open_fixture(relay_fixture *f, long len) {
    if (pipe2(f->pipe_fds, O_CLOEXEC) == -1) {
        return false;
    }
    const char *dir = std::getenv("RELAY_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/dev/shm") + "/relay_pieces_bench.out";
    f->params.output_fd = open_output_file(path.c_str());
    unlink(path.c_str());
    f->lines = static_cast<long>(LBUF_SIZE - 1) / len;
    f->chunk.assign(static_cast<size_t>(f->lines * len), 'x');
    for (long i = 0; i < f->lines; i++) {
        f->chunk[static_cast<size_t>((i + 1) * len - 1)] = '\n';
    }
    bytes_read = 0;
    return f->params.output_fd != -1;
}

static void close_fixture(relay_fixture *f) {
    close(f->pipe_fds[0]);
    close(f->pipe_fds[1]);
    close(f->params.output_fd);
}

// Keeps the tmpfs file from growing without bound; both variants pay it.
static void refill(relay_fixture *f, long round) {
    if ((round & 4095) == 0) {
        (void)!ftruncate(f->params.output_fd, 0);
    }
    (void)!write(f->pipe_fds[1], f->chunk.data(), f->chunk.size());
}

// The relay as it was: each line handed to do_output on its own, the rest
// moved down after it.
static void relay_per_piece(relay_fixture *f) {
    ssize_t got = read(f->pipe_fds[0], line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
    if (got <= 0) {
        return;
    }
    bytes_read += static_cast<size_t>(got);
    for (;;) {
        void *newline = std::memchr(line_buffer, '\n', bytes_read);
        if (newline == nullptr) {
            break;
        }
        size_t bytes_line = static_cast<size_t>(static_cast<char *>(newline) - line_buffer) + 1;
        do_output(bytes_line, &f->params);
        bytes_read -= bytes_line;
        std::memmove(line_buffer, line_buffer + bytes_line, bytes_read);
    }
}

// Reads one refilled batch per iteration through `relay`.
static void run_relay(benchmark::State &state, void (*relay)(relay_fixture *)) {
    relay_fixture f;
    if (!open_fixture(&f, state.range(0))) {
        state.SkipWithError("cannot set up the pipe and file");
        return;
    }
    long round = 0;
    for (auto _ : state) {
        refill(&f, round++);
        relay(&f);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.chunk.size()));
    close_fixture(&f);
}

static void relay_coalesced(relay_fixture *f) {
    listen_child(f->pipe_fds[0], &f->params);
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
