#include "zq-common/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "zq-common/text.hpp"

namespace zq::common {

std::string redact_secret_like_text(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : {"passphrase", "password", "psk", "token", "secret", "key"}) {
        if (lowered.find(word) != std::string::npos) return "<redacted>";
    }
    return std::string(text);
}

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string percent_encode_path_segment(std::string_view value) {
    std::string out;
    for (std::size_t colon; (colon = value.find(':')) != std::string_view::npos; value.remove_prefix(colon + 1))
        out.append(percent_encode(value.substr(0, colon))).push_back(':');
    return out.append(percent_encode(value));
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// --- the secret set ----------------------------------------------------------------------

namespace {

// How a form may occur: a short value only as a whole token, and not in Base64.
enum FormKind : std::uint8_t { anywhere = 1, whole_token = 2 };

constexpr std::size_t short_value_chars = 4;

bool word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// The value of a Base64 character of either alphabet, or -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The fewest Base64 characters that can hold 4 bytes, the shortest value looked for there.
constexpr std::size_t shortest_base64_run = 6;

// Calls `each(start, bytes)` for each run of Base64 characters in `text`, decoded from each
// of its first four characters on: wherever the encoding began, one of them reads its
// bytes, and so the value at whatever byte alignment it was encoded.
template <class F>
bool each_base64_reading(std::string_view text, F&& each) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (base64_value(static_cast<unsigned char>(text[i])) < 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && base64_value(static_cast<unsigned char>(text[end])) >= 0) ++end;
        for (std::size_t start = i; start < i + 4 && end - start >= shortest_base64_run; ++start) {
            bytes.clear();
            std::uint32_t bits = 0;
            int held = 0;
            for (std::size_t k = start; k < end; ++k) {
                bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[k])));
                held += 6;
                if (held >= 8) {
                    held -= 8;
                    bytes.push_back(static_cast<char>((bits >> held) & 0xff));
                }
            }
            if (each(start, end, std::string_view(bytes))) return true;
        }
        i = end;
    }
    return false;
}

// A text read another way, with where each of its bytes came from in the original, so a
// match is hidden in the original too.
struct DecodedView {
    std::string bytes;
    std::vector<std::uint32_t> from;  // per byte, where its source begins; then the text's size

    void put(std::size_t source, std::string_view out) {
        bytes.append(out);
        from.insert(from.end(), out.size(), static_cast<std::uint32_t>(source));
    }
    // The end in the original of a match that ends before byte `end`.
    std::size_t source_end(std::size_t end) const {
        std::size_t i = end;
        while (i < bytes.size() && from[i] == from[end - 1]) ++i;
        return from[i];
    }
};

// The length of the C escape at the front of `rest` (the bytes after a backslash) and
// the byte it stands for, as Python's repr and a shell's $'...' print them: \' , \x and one
// or two hex digits, or one to three octal digits up to \377; 0 when there is none.
std::pair<std::size_t, char> c_escape(std::string_view rest) {
    if (rest.empty()) return {0, 0};
    if (rest[0] == '\'') return {1, '\''};
    if (rest[0] == 'x') {
        std::size_t used = 1;
        unsigned value = 0;
        for (int d; used < 3 && used < rest.size() && (d = zq::text::hex_digit(rest[used])) >= 0; ++used)
            value = value * 16 + static_cast<unsigned>(d);
        return used > 1 ? std::pair{used, static_cast<char>(value)} : std::pair<std::size_t, char>{0, 0};
    }
    std::size_t used = 0;
    unsigned value = 0;
    for (; used < 3 && used < rest.size() && rest[used] >= '0' && rest[used] <= '7'; ++used) {
        const unsigned next = value * 8 + static_cast<unsigned>(rest[used] - '0');
        if (next > 0xff) break;
        value = next;
    }
    return {used, static_cast<char>(value)};
}

// Whether a C escape that JSON does not have occurs, so that the C view differs from the
// JSON one.
bool has_c_escape(std::string_view text) {
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 2)) {
        if (i + 1 == text.size()) return false;
        if (text[i + 1] != '\\' && c_escape(text.substr(i + 1)).first > 0) return true;
    }
    return false;
}

// JSON string escapes read, and with `c_style` the C ones too; an escape that is not one
// stays as it is.
DecodedView unescaped(std::string_view text, bool c_style) {
    DecodedView view;
    view.bytes.reserve(text.size());
    view.from.reserve(text.size() + 1);
    std::string one;
    for (std::size_t i = 0; i < text.size();) {
        one.clear();
        std::size_t used = 1;
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (char c = zq::text::json_short_escape(text[i + 1])) {
                one.push_back(c);
                used = 2;
            } else if (text[i + 1] == 'u') {
                if (std::optional<std::uint32_t> high = zq::text::hex4_value(text.substr(i + 2, 4))) {
                    if (*high >= 0xd800 && *high < 0xdc00) {
                        auto low = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                                       ? zq::text::hex4_value(text.substr(i + 8, 4))
                                       : std::nullopt;
                        if (low && *low >= 0xdc00 && *low < 0xe000) {
                            zq::text::append_utf8(one, 0x10000 + ((*high - 0xd800) << 10) + (*low - 0xdc00));
                            used = 12;
                        }
                    } else if (*high < 0xdc00 || *high >= 0xe000) {
                        zq::text::append_utf8(one, *high);
                        used = 6;
                    }
                }
            } else if (c_style) {
                if (auto [length, byte] = c_escape(text.substr(i + 1)); length > 0) {
                    one.push_back(byte);
                    used = 1 + length;
                }
            }
        }
        if (one.empty()) one.push_back(text[i]);
        view.put(i, one);
        i += used;
    }
    view.from.push_back(static_cast<std::uint32_t>(text.size()));
    return view;
}

// "%XX" in either case of hex read as its byte; '+' as a space (form encoding) or as itself
// (a path or a URL encoded as a whole).
DecodedView percent_decoded(std::string_view text, bool plus_as_space) {
    DecodedView view;
    view.bytes.reserve(text.size());
    view.from.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const int high = text[i] == '%' && i + 2 < text.size() ? zq::text::hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? zq::text::hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            view.put(i, std::string(1, static_cast<char>(high * 16 + low)));
            i += 3;
        } else {
            view.put(i, plus_as_space && text[i] == '+' ? std::string_view(" ") : text.substr(i, 1));
            ++i;
        }
    }
    view.from.push_back(static_cast<std::uint32_t>(text.size()));
    return view;
}

// `inner`, a view of `outer`'s bytes, with its bytes traced back to the original text.
DecodedView traced_through(const DecodedView& outer, DecodedView inner) {
    for (std::uint32_t& at : inner.from) at = outer.from[at];
    return inner;
}

// The widest a byte of a form gets in any view read: a Base64 character, 4/3 of a byte,
// written as a "\u00XX" escape of 6 bytes. Double percent-encoding (5 bytes) and the C
// escapes (4) are narrower.
constexpr std::size_t widest_bytes_per_byte = 8;
// Where the Base64 of a form begins and ends within its characters: two more of them, 6
// bytes each at their widest, and the padding.
constexpr std::size_t cut_tail_margin = 16;

}  // namespace

// Aho-Corasick over every form: one pass over a text finds them all. The trie is laid out
// breadth first, so a node's children are one run of nodes and a node costs 13 bytes.
class SecretSet::Matcher {
public:
    explicit Matcher(const std::vector<Form>& forms);

    // Calls `found(begin, end)` in `view` coordinates for each match, until it returns true.
    // In decoded Base64 only the forms of four characters and more count.
    template <class F>
    bool each_match(std::string_view view, bool base64, F&& found) const;

private:
    struct Terminal {
        std::uint32_t node;
        std::uint32_t length;
        std::uint8_t kind;
    };

    std::uint32_t child(std::uint32_t node, unsigned char c) const;
    std::uint32_t step(std::uint32_t node, unsigned char c) const;
    const Terminal& terminal(std::uint32_t node) const;

    std::array<std::uint32_t, 256> root_{};  // 0: no child
    std::vector<unsigned char> label_;
    std::vector<std::uint32_t> first_child_;  // one more than the nodes
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> out_;  // the nearest node on the fail chain that ends a form; 0: none
    std::vector<Terminal> terminals_;  // by node
};

SecretSet::Matcher::Matcher(const std::vector<Form>& forms) {
    // Sorted once, each text once with the kinds of all its copies.
    std::vector<const Form*> sorted;
    sorted.reserve(forms.size());
    for (const Form& f : forms) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Form* a, const Form* b) { return a->text < b->text; });
    std::vector<std::pair<std::string_view, std::uint8_t>> items;
    for (const Form* f : sorted) {
        if (!items.empty() && items.back().first == f->text)
            items.back().second |= f->kind;
        else
            items.emplace_back(f->text, f->kind);
    }

    // Level by level: the forms in sorted order give each level's nodes grouped by parent
    // and ordered by label.
    constexpr std::uint32_t unset = ~std::uint32_t{0};
    std::size_t most_nodes = 1;
    for (const auto& item : items) most_nodes += item.first.size();
    std::vector<std::uint32_t> parent{0};
    parent.reserve(most_nodes);
    label_.reserve(most_nodes);
    first_child_.reserve(most_nodes + 1);
    label_.push_back(0);
    first_child_.push_back(unset);
    std::vector<bool> ends(most_nodes, false);
    std::vector<std::uint32_t> at(items.size(), 0);
    std::vector<std::uint32_t> active(items.size());
    std::vector<std::uint32_t> deeper;
    deeper.reserve(items.size());
    for (std::uint32_t i = 0; i < active.size(); ++i) active[i] = i;
    for (std::size_t depth = 0; !active.empty(); ++depth) {
        deeper.clear();
        std::uint32_t last_parent = unset;
        int last_label = -1;
        for (std::uint32_t i : active) {
            const std::uint32_t p = at[i];
            const auto c = static_cast<unsigned char>(items[i].first[depth]);
            if (p != last_parent || c != last_label) {
                const auto node = static_cast<std::uint32_t>(label_.size());
                if (first_child_[p] == unset) first_child_[p] = node;
                label_.push_back(c);
                parent.push_back(p);
                first_child_.push_back(unset);
                if (p == 0) root_[c] = node;
                last_parent = p;
                last_label = c;
            }
            at[i] = static_cast<std::uint32_t>(label_.size() - 1);
            if (items[i].first.size() == depth + 1) {
                ends[at[i]] = true;
                terminals_.push_back({at[i], static_cast<std::uint32_t>(depth + 1), items[i].second});
            } else {
                deeper.push_back(i);
            }
        }
        active.swap(deeper);
    }
    const auto nodes = static_cast<std::uint32_t>(label_.size());
    first_child_.push_back(nodes);
    for (std::uint32_t n = nodes; n-- > 0;)
        if (first_child_[n] == unset) first_child_[n] = first_child_[n + 1];
    // Made level by level in node order, so already sorted by node.

    // Breadth-first order is index order, so a parent's fail link is always known first.
    fail_.assign(nodes, 0);
    out_.assign(nodes, 0);
    for (std::uint32_t n = 1; n < nodes; ++n) {
        if (parent[n] != 0) fail_[n] = step(fail_[parent[n]], label_[n]);
        out_[n] = ends[n] ? n : out_[fail_[n]];
    }
}

std::uint32_t SecretSet::Matcher::child(std::uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    auto begin = label_.begin() + first_child_[node];
    auto end = label_.begin() + first_child_[node + 1];
    auto it = std::lower_bound(begin, end, c);
    return it != end && *it == c ? static_cast<std::uint32_t>(it - label_.begin()) : 0;
}

std::uint32_t SecretSet::Matcher::step(std::uint32_t node, unsigned char c) const {
    for (;;) {
        if (std::uint32_t next = child(node, c)) return next;
        if (node == 0) return 0;
        node = fail_[node];
    }
}

const SecretSet::Matcher::Terminal& SecretSet::Matcher::terminal(std::uint32_t node) const {
    return *std::lower_bound(terminals_.begin(), terminals_.end(), node,
                             [](const Terminal& t, std::uint32_t n) { return t.node < n; });
}

template <class F>
bool SecretSet::Matcher::each_match(std::string_view view, bool base64, F&& found) const {
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < view.size(); ++i) {
        state = step(state, static_cast<unsigned char>(view[i]));
        for (std::uint32_t n = out_[state]; n != 0; n = out_[fail_[n]]) {
            const Terminal& t = terminal(n);
            const std::size_t end = i + 1;
            const std::size_t begin = end - t.length;
            if (t.kind == whole_token) {
                if (base64) continue;
                auto at = [&](std::size_t k) { return word_byte(static_cast<unsigned char>(view[k])); };
                if (begin > 0 && at(begin - 1) && at(begin)) continue;
                if (end < view.size() && at(end) && at(end - 1)) continue;
            }
            if (found(begin, end)) return true;
        }
    }
    return false;
}

namespace {

// The forms in `text` as it stands and in the Base64 it holds.
template <class F>
bool each_match_with_base64(const SecretSet::Matcher& m, std::string_view text, F&& found) {
    if (m.each_match(text, false, found)) return true;
    // A match in decoded bytes hides the characters that hold them, and the padding after
    // them when they end the run.
    return each_base64_reading(text, [&](std::size_t start, std::size_t end, std::string_view bytes) {
        return m.each_match(bytes, true, [&](std::size_t b, std::size_t e) {
            std::size_t last = start + (8 * e + 5) / 6;
            if (last == end)
                while (last < text.size() && last < end + 2 && text[last] == '=') ++last;
            return found(start + (8 * b) / 6, last);
        });
    });
}

// Every view of `text` the matcher looks at, each match mapped back to the original text:
// the text itself; its JSON string escapes read, and the C ones too where it has them; its
// percent-encoding read with '+' as a space and, where both occur, as itself, and read
// again where that leaves a '%' (a URL inside a query). Base64 is looked for in each.
template <class F>
bool each_secret_in(const SecretSet::Matcher& m, std::string_view text, F&& found) {
    if (each_match_with_base64(m, text, found)) return true;
    auto in_view = [&](const DecodedView& view) {
        return each_match_with_base64(
            m, view.bytes, [&](std::size_t b, std::size_t e) { return found(view.from[b], view.source_end(e)); });
    };
    auto has = [](std::string_view t, char c) { return t.find(c) != std::string_view::npos; };
    if (has(text, '\\')) {
        if (in_view(unescaped(text, false))) return true;
        if (has_c_escape(text) && in_view(unescaped(text, true))) return true;
    }
    // Each percent view, and each of them decoded once more.
    auto percent_views = [&](const DecodedView* outer, std::string_view t, auto&& then) {
        const bool percent = has(t, '%');
        const bool plus = has(t, '+');
        for (bool plus_as_space : {true, false}) {
            if (plus_as_space ? !(percent || plus) : !(percent && plus)) continue;
            DecodedView view = percent_decoded(t, plus_as_space);
            if (outer) view = traced_through(*outer, std::move(view));
            if (in_view(view) || then(view)) return true;
        }
        return false;
    };
    return percent_views(nullptr, text, [&](const DecodedView& once) {
        return has(once.bytes, '%') && percent_views(&once, once.bytes, [](const DecodedView&) { return false; });
    });
}

}  // namespace

SecretSet::SecretSet(const SecretSet& other) {
    std::lock_guard lock(other.mutex_);
    forms_ = other.forms_;
    matcher_ = other.matcher_;
}

SecretSet::SecretSet(SecretSet&& other) noexcept
    : forms_(std::move(other.forms_)), matcher_(std::move(other.matcher_)) {}

SecretSet& SecretSet::operator=(const SecretSet& other) {
    if (this == &other) return *this;
    SecretSet copy(other);
    return *this = std::move(copy);
}

SecretSet& SecretSet::operator=(SecretSet&& other) noexcept {
    forms_ = std::move(other.forms_);
    matcher_ = std::move(other.matcher_);
    return *this;
}

SecretSet::~SecretSet() = default;

SecretSet& SecretSet::add_kind(std::string_view form, std::uint8_t kind) {
    forms_.push_back({std::string(form), kind});
    matcher_.reset();
    return *this;
}

SecretSet& SecretSet::add(std::string_view secret) {
    const std::string_view trimmed = text::trim(secret);
    if (trimmed.empty()) return *this;
    const bool short_value = text::count_chars(trimmed) < short_value_chars;
    add_kind(trimmed, short_value ? whole_token : anywhere);
    if (trimmed.size() != secret.size()) add_kind(secret, short_value ? whole_token : anywhere);
    return *this;
}

SecretSet& SecretSet::add_form(std::string_view form) {
    if (text::trim(form).empty()) return *this;
    return add_kind(form, text::count_chars(form) < short_value_chars ? whole_token : anywhere);
}

SecretSet& SecretSet::add_all(const SecretSet& other) {
    if (this == &other) return *this;
    forms_.insert(forms_.end(), other.forms_.begin(), other.forms_.end());
    matcher_.reset();
    return *this;
}

SecretSet& SecretSet::add_plain_login(std::string_view user, std::string_view password) {
    if (text::trim(password).empty()) return *this;
    add(password);
    // Whole, so a short password is found in its Base64 too.
    for (std::string_view u : {user, text::trim(user)}) {
        for (std::string_view p : {password, text::trim(password)}) {
            std::string line(1, '\0');
            line.append(u).push_back('\0');
            line.append(p);
            add_kind(line, anywhere);
        }
    }
    return *this;
}

std::shared_ptr<const SecretSet::Matcher> SecretSet::matcher() const {
    std::lock_guard lock(mutex_);
    if (!matcher_) matcher_ = std::make_shared<const Matcher>(forms_);
    return matcher_;
}

std::size_t SecretSet::cut_tail_bytes() const {
    std::size_t longest = 0;
    for (const Form& f : forms_) longest = std::max(longest, f.text.size());
    return longest == 0 ? 0 : longest * widest_bytes_per_byte + cut_tail_margin;
}

void SecretSet::compile() const {
    if (!empty()) (void)matcher();
}

bool SecretSet::found_in(std::string_view text) const {
    if (empty()) return false;
    return each_secret_in(*matcher(), text, [](std::size_t, std::size_t) { return true; });
}

std::string redact_known_secrets(std::string_view text, const SecretSet& secrets) {
    if (secrets.found_in(text)) return "<redacted>";
    return std::string(text);
}

std::string SecretSet::scrub(std::string_view text, std::string_view marker) const {
    if (empty()) return std::string(text);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    each_secret_in(*matcher(), text, [&](std::size_t b, std::size_t e) {
        spans.emplace_back(b, e);
        return false;
    });
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [begin, end] = spans[i];
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        out.append(text.substr(done, begin - done)).append(marker);
        done = end;
    }
    return out.append(text.substr(done));
}

std::string scrubbed_excerpt(std::string_view text, const SecretSet& secrets, std::size_t max_chars,
                             std::string_view marker) {
    const std::string clean = secrets.scrub(text, marker);
    std::string_view trimmed = text::trim(clean);
    std::string_view head = text::truncate_chars(trimmed, max_chars);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + "...";
}

}  // namespace zq::common
