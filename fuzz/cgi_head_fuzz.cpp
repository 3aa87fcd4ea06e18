// The scan of a CGI response's header block. Whatever pieces the output
// arrives in, the scan must come to the same end as a plain reading of the
// whole text line by line: the block ends after the first empty line ("\n"
// or "\r\n"), and a line longer than the limit (its '\n' included; an
// unfinished one as it stands) is refused before the block ends, so it never
// reaches the server's parser to be cut in two.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi_head.h"

using tessaro::CgiHeadScan;

namespace {

struct Outcome {
    CgiHeadScan::State state;
    size_t length;  // of the block, when done
    unsigned line;  // the long one, when refused
    bool operator==(const Outcome &o) const {
        return state == o.state && (state != CgiHeadScan::done || length == o.length) &&
               (state != CgiHeadScan::line_too_long || line == o.line);
    }
};

// The whole text, line by line.
Outcome read_lines(const std::string &text, size_t max_line) {
    size_t start = 0;
    for (unsigned line = 1;; ++line) {
        size_t nl = text.find('\n', start);
        size_t len = (nl == std::string::npos ? text.size() : nl + 1) - start;
        if (len > max_line) return {CgiHeadScan::line_too_long, 0, line};
        if (nl == std::string::npos) return {CgiHeadScan::more, 0, 0};
        if (len == 1 || (len == 2 && text[start] == '\r')) return {CgiHeadScan::done, nl + 1, 0};
        start = nl + 1;
    }
}

[[noreturn]] void finding(const char *what, const std::string &text, size_t max_line) {
    std::fprintf(stderr, "FINDING: %s (limit %zu, %zu bytes)\n", what, max_line, text.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t max_line = in.ConsumeIntegralInRange<size_t>(0, 40);
    std::vector<size_t> cuts;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n)
        cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::string text = in.ConsumeRemainingBytesAsString();

    // In pieces of the sizes given (the last one takes what is left).
    CgiHeadScan scan(max_line);
    size_t at = 0, taken = 0;
    for (size_t i = 0; i <= cuts.size() && at <= text.size(); ++i) {
        size_t n = i < cuts.size() ? std::min(cuts[i], text.size() - at) : text.size() - at;
        size_t used = scan.feed(text.data() + at, n);
        if (used > n) finding("took more than the piece", text, max_line);
        if (scan.state() == CgiHeadScan::more && used != n) finding("left bytes of an unfinished block", text, max_line);
        taken += used;
        at += n;
        if (at == text.size()) break;
    }
    if (taken != scan.length()) finding("length is not what the pieces gave", text, max_line);

    const Outcome got{scan.state(), scan.length(), scan.line()};
    const Outcome want = read_lines(text, max_line);
    if (!(got == want)) {
        std::fprintf(stderr, "scan: state %d length %zu line %u; lines: state %d length %zu line %u\n", got.state,
                     got.length, got.line, want.state, want.length, want.line);
        finding("the scan and a reading of the lines disagree", text, max_line);
    }
    return 0;
}
