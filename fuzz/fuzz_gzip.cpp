// The shard reader and counter on bytes written to a file. First byte:
//   mode = b % 3: 0 the rest as the file itself; 1 the rest gzip-compressed
//   here; 2 the rest turned into well-formed JSON lines, then compressed.
//   Compressed files then go through an edit picked by the second byte
//   (none, a flipped bit, a cut, more members with zero padding or other
//   bytes after them, header fields).
// Invariants: failures are values with one of the documented messages; an
// intact gzip file counts exactly what the line-by-line reference (split at
// LF, CR cut, UTF-8 check, JSON line parse, count_tokens_into) counts, and
// for JSON lines written here that is the count of the texts themselves.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "counting.h"
#include "fuzz_util.h"
#include "json_reader.h"
#include "shard_counter.h"
#include "utf8.h"

namespace {

using fuzz::starts_with;
using vona::core::TokenCounts;

const std::string& shard_path() {
    static const std::string p = fuzz::scratch_path("shard.gz");
    return p;
}

enum class Edit { None, Flip, Cut, Trailing, Header };

struct Params {
    uint64_t max_token_len;
    double boost;
    int level;
    Edit edit;
    size_t where;
};

std::string gzip(std::string_view data, int level, bool header_fields) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::die("deflateInit2");
    gz_header h{};
    unsigned char name[] = "shard.jsonl", comment[] = "fuzz";
    unsigned char extra[] = {'x', 'y', 2, 0, 'a', 'b'};  // one subfield: id, length, data
    if (header_fields) {
        h.name = name;
        h.comment = comment;
        h.extra = extra;
        h.extra_len = 6;
        h.hcrc = 1;
        h.time = 1234567;
        deflateSetHeader(&zs, &h);
    }
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fuzz::die("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// What the counter must answer for decompressed data, line by line.
struct Expected {
    std::optional<std::string> error;
    TokenCounts counts;
};

Expected reference(std::string_view data, const Params& p) {
    Expected e;
    std::string text;
    size_t pos = 0;
    uint64_t number = 0;
    while (pos < data.size()) {
        ++number;
        size_t lf = data.find('\n', pos);
        bool ended = lf != std::string_view::npos;
        std::string_view line = data.substr(pos, ended ? lf - pos : std::string_view::npos);
        pos = ended ? lf + 1 : data.size();
        if (!fuzz::strict_utf8(line)) {
            e.error = "stream did not contain valid UTF-8";
            return e;
        }
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        bool has_text = false;
        std::string fault = vona::json::parse_text_line(line, "text", text, has_text, number);
        if (!fault.empty()) {
            e.error = "shard JSON parse error: " + fault;
            return e;
        }
        if (has_text) vona::core::count_tokens_into(text, e.counts.counts, p.max_token_len);
    }
    e.counts.boosts = vona::core::identifier_boosts(e.counts.counts, p.boost);
    return e;
}

bool same_counts(const TokenCounts& a, const TokenCounts& b) {
    if (a.counts.size() != b.counts.size() || a.boosts.size() != b.boosts.size()) return false;
    bool same = true;
    a.counts.for_each([&](std::string_view k, uint64_t v) {
        const uint64_t* w = b.counts.find(k);
        same = same && w && *w == v;
    });
    a.boosts.for_each([&](std::string_view k, double v) {
        const double* w = b.boosts.find(k);
        same = same && w && std::memcmp(w, &v, sizeof v) == 0;  // bit-identical sums
    });
    return same;
}

// A fault of the gzip framing, with the " (member K at byte N)" of a member
// after the first.
bool gzip_fault(std::string_view m) {
    for (std::string_view f : {"invalid gzip header", "gzip header field too long", "corrupt deflate stream",
                               "corrupt gzip stream does not have a matching checksum"}) {
        if (m == f) return true;
        if (starts_with(m, f) && starts_with(m.substr(f.size()), " (member ") && m.back() == ')') return true;
    }
    return false;
}

bool documented(const std::string& m) {
    return gzip_fault(m) || m == "empty file, not a gzip stream" ||
           (starts_with(m, "truncated gzip stream (ends inside member ") && m.back() == ')') ||
           starts_with(m, "trailing garbage after gzip member at byte ") ||
           m == "stream did not contain valid UTF-8" ||
           (starts_with(m, "shard JSON parse error: ") && fuzz::has_position_suffix(m));
}

vona::Result<TokenCounts> count_file(std::string_view bytes, const Params& p) {
    fuzz::write_file(shard_path(), bytes);
    auto r = vona::shard::count_shard(shard_path(), vona::shard::CountJob{p.max_token_len, p.boost});
    if (!r) {
        FUZZ_CHECK(r.error().kind == vona::IoError::Kind::InvalidData, r.error().message);
        FUZZ_CHECK(documented(r.error().message), r.error().message);
        return std::move(r.error());
    }
    return std::move(r.value().counts);
}

// Escaped as a JSON string by the rules (only ", \ and controls must be).
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// JSON lines whose "text" members are the input's lines (repaired to UTF-8),
// in shapes picked by the line's own first byte: extra members, CRLF, blank
// lines, lines to ignore.
std::string json_lines(std::string_view in, std::vector<std::string>& texts) {
    std::string out;
    size_t pos = 0;
    unsigned k = 0;
    while (pos <= in.size()) {
        size_t lf = in.find('\n', pos);
        std::string_view raw = in.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? in.size() + 1 : lf + 1;
        std::string t = vona::utf8::repair(raw);
        unsigned shape = (k++ * 7 + (raw.empty() ? 0u : static_cast<unsigned char>(raw[0]))) % 6;
        switch (shape) {
            case 0:
                out += "{\"text\": ";
                json_string(out, t);
                out += "}";
                break;
            case 1:
                out += "  {\"id\": 17, \"meta\": {\"text\": [1, 2.5e3, null]}, \"text\":";
                json_string(out, t);
                out += "}\t\r";
                break;
            case 2:
                out += "{\"text\": 5, \"text\": ";  // the last member counts
                json_string(out, t);
                out += "}\n";
                break;
            case 3:
                out += "[\"text\"]\n{\"txt\": \"x\"}\n{\"text\":";
                json_string(out, t);
                out += "}";
                break;
            case 4:
                out += "{\"text\":";
                json_string(out, t);
                out += ", \"text\": {\"a\": true}}\n";  // a non-string last "text" is ignored
                break;
            default:
                out += "{\"text\":";
                json_string(out, t);
                out += "}";
                break;
        }
        if (shape != 4) texts.push_back(std::move(t));
        if (pos <= in.size() || (k & 1)) out += (k & 2) ? "\r\n" : "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint64_t LENS[] = {1, 2, 5, 16, 1000, UINT64_MAX};
    const double BOOSTS[] = {0.0, 0.25, 1.0, 0.1};
    Params p{LENS[data[1] % 6], BOOSTS[(data[1] >> 3) % 4], data[2] % 10, Edit::None, 0};
    int mode = data[0] % 3;
    p.edit = static_cast<Edit>((data[0] / 3) % 5);
    p.where = data[3];
    std::string_view in(reinterpret_cast<const char*>(data) + 4, size - 4);

    if (mode == 0) {
        count_file(in, p);
        return 0;
    }

    std::string payload;
    std::vector<std::string> texts;
    if (mode == 1) {
        payload = std::string(in);
    } else {
        payload = json_lines(in, texts);
    }
    std::string gz = gzip(payload, p.level, p.edit == Edit::Header);
    switch (p.edit) {
        case Edit::Flip:
            gz[p.where * 131 % gz.size()] ^= static_cast<char>(1u << (p.where % 8));
            break;
        case Edit::Cut:
            gz.resize(p.where * 131 % gz.size());
            break;
        case Edit::Trailing: {
            // Members after the first are read on, over the line that crosses
            // into them; then zero padding, or bytes that are not.
            const std::string more = "{\"text\": \"second member\"}\n";
            gz += gzip(more, 6, p.where & 1);
            payload += more;
            if (p.where & 2) gz += gzip("", 1, false);
            gz += std::string(p.where % 5, p.where & 4 ? '\x1f' : '\0');
            break;
        }
        default:
            break;
    }
    auto got = count_file(gz, p);
    if (p.edit == Edit::Flip || p.edit == Edit::Cut) {
        if (p.edit == Edit::Cut) FUZZ_CHECK(!got, "a cut gzip file was read as complete");
        return 0;
    }
    if (p.edit == Edit::Trailing && (p.where & 4) && p.where % 5) {
        // Lines are read as they come: a fault of the data may show first.
        FUZZ_CHECK(!got, "trailing garbage accepted");
        const auto& m = got.error().message;
        Expected want = reference(payload, p);
        FUZZ_CHECK(starts_with(m, "trailing garbage after gzip member at byte ") || (want.error && m == *want.error), m);
        return 0;
    }

    Expected want = reference(payload, p);
    FUZZ_CHECK(got.ok() == !want.error, got ? *want.error : got.error().message);
    if (want.error) {
        FUZZ_CHECK(got.error().message == *want.error, got.error().message + " | expected " + *want.error);
        return 0;
    }
    FUZZ_CHECK(same_counts(got.value(), want.counts), payload);
    if (mode == 2 && p.edit != Edit::Trailing) {
        TokenCounts direct;
        for (const auto& t : texts) vona::core::count_tokens_into(t, direct.counts, p.max_token_len);
        direct.boosts = vona::core::identifier_boosts(direct.counts, p.boost);
        FUZZ_CHECK(same_counts(got.value(), direct), payload);
    }
    return 0;
}
