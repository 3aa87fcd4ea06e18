/*
 * The header block of a CGI response, scanned as its bytes arrive: where it
 * ends (the first empty line, "\n" or "\r\n"), and whether a line is longer
 * than the server's header parser takes whole, so that such a line is
 * refused before it gets there. No Apache types here.
 */
#ifndef TESSARO_CGI_HEAD_H
#define TESSARO_CGI_HEAD_H

#include <cstddef>

namespace tessaro {

class CgiHeadScan {
public:
    enum State { more, done, line_too_long };

    /* max_line: the most bytes a line may hold, its '\n' included; a line
     * still open is refused once it holds more. */
    explicit CgiHeadScan(std::size_t max_line) : max_line_(max_line) {}

    /* Scans the next piece of output; returns how many of its bytes belong
     * to the header block (all of them until the block is complete). */
    std::size_t feed(const char *bytes, std::size_t count)
    {
        std::size_t i = 0;
        while (state_ == more && i < count) {
            char c = bytes[i++];
            if (++line_length_ > max_line_) {
                state_ = line_too_long;
                break;
            }
            if (line_length_ == 1) first_is_cr_ = c == '\r';
            if (c == '\n') {
                if (line_length_ == 1 || (line_length_ == 2 && first_is_cr_)) state_ = done;
                line_length_ = 0;
                ++line_;
            }
        }
        length_ += i;
        return i;
    }

    State state() const { return state_; }
    /* Bytes of the block so far; once done, the block with its empty line. */
    std::size_t length() const { return length_; }
    /* The line being scanned, from 1: the long one once line_too_long. */
    unsigned line() const { return line_ + 1; }

private:
    std::size_t max_line_;
    std::size_t line_length_ = 0;
    std::size_t length_ = 0;
    unsigned line_ = 0;
    bool first_is_cr_ = false;
    State state_ = more;
};

}  /* namespace tessaro */

#endif
