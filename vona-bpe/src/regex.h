// Pre-tokenization: cuts a chunk of text into the pieces that merging works
// on, with the matches of the GPT-2 pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// (\s is White_Space). A hand-written scanner with exactly the semantics of
// that pattern under leftmost-first matching: ordered alternatives, greedy
// runs, the look-ahead that leaves the last white-space character of a run
// to the word after it. Linear, allocation-free, no backtracking limit.
//
// Most pieces of source code and of Latin-script prose are ASCII: a match
// that starts with an ASCII character is scanned inline by the caller, from
// a table of the four classes, until the run meets a byte from 0x80 up;
// the rest is the general scanner's, out of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vona::bpe {

class PretokenizeRegex {
public:
    // The four classes the pattern tells apart. General categories L and N
    // and the White_Space property never overlap.
    enum Cls : uint8_t { OTHER, LETTER, NUMBER, SPACE };

    // End of the match that starts at pos (pos < text.size()). Every
    // character lies in some match, so the leftmost match at or after pos
    // always starts at pos itself.
    size_t match_end(std::string_view text, size_t pos) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        const unsigned char c = p[pos];
        // The common cases: a letter, digit or symbol run, the same after
        // one space, white space before more of it. Anything else (an
        // apostrophe, a last white-space character, bytes from 0x80 up)
        // goes the general way.
        if (c < 0x80 && c != '\'') {
            size_t i = pos + 1;
            Cls k = ASCII_CLASS[c];
            if (c == ' ' && i < n && p[i] < 0x80) {
                const Cls k2 = ASCII_CLASS[p[i]];
                if (k2 != SPACE) {
                    k = k2;
                    ++i;
                }
            }
            if (k != SPACE) {
                while (i < n && p[i] < 0x80 && ASCII_CLASS[p[i]] == k) ++i;
                if (i == n || p[i] < 0x80) return i;
            }
        }
        return match_end_general(text, pos);
    }

    // Calls piece(start, end) for every match of text, left to right. The
    // look-ahead sees the end of text, not what follows it in a larger input.
    template <class F>
    void for_each(std::string_view text, F&& piece) const {
        for (size_t pos = 0; pos < text.size();) {
            size_t end = match_end(text, pos);
            piece(pos, end);
            pos = end;
        }
    }

    // The class of each ASCII character: filled when the program or module
    // is loaded, from the Unicode tables (constant data, ready before that).
    static Cls ASCII_CLASS[128];

private:
    size_t match_end_general(std::string_view text, size_t pos) const;

};

// The process-wide scanner (it has no tables of its own to build; the class
// data comes from the shared Unicode tables).
const PretokenizeRegex& PRETOKENIZE_REGEX();

}  // namespace vona::bpe
