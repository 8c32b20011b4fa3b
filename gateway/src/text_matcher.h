#pragma once
// Which of a set of texts occur in a string, at a cost that does not grow
// with the number of texts: the restricted list, the custom pages and the
// extension list are searched on every examined request.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorlen {

/// A trie of the texts with the fall-back links of an Aho-Corasick automaton:
/// a search reads each byte of the string once (plus the fall-backs, fewer
/// than the bytes read), whatever the number and the shape of the texts.
/// Adding or removing a text costs its length and marks the links stale; the
/// first search after a change builds them again, in time linear in the
/// trie's size. Each text carries an id; the same text may be added more
/// than once. An empty text occurs everywhere, as with a plain substring
/// test. Not thread-safe: callers hold the lock of the list it mirrors.
class TextMatcher {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    void add(std::string_view text, uint64_t id);
    /// Removes one entry of @p text with @p id; nothing when there is none.
    void remove(std::string_view text, uint64_t id);
    /// The lowest id of the texts that occur in @p a or in @p b; kNone.
    uint64_t lowest(std::string_view a, std::string_view b) const;
    /// True when some text occurs in @p a or in @p b.
    bool any(std::string_view a, std::string_view b = {}) const;
    /// Texts held (each entry counted).
    size_t size() const { return entries_; }

private:
    struct Edge {
        uint8_t byte;
        uint32_t node;
    };
    struct Node {
        std::vector<Edge> children; ///< sorted by byte
        std::vector<uint64_t> ids;  ///< the entries that end here
        uint64_t lowestId = kNone;
    };

    uint32_t child(uint32_t node, uint8_t byte) const;
    void link() const;
    template <bool First>
    uint64_t search(std::string_view s, uint64_t best) const;

    std::vector<Node> nodes_ = std::vector<Node>(1); ///< node 0 is the root
    /// The root's children by byte (0: none): one look-up for every
    /// position of a searched string, most of which end there.
    std::array<uint32_t, 256> rootChildren_{};
    // Built by the first search after a change (searches run under the
    // list's lock, one at a time).
    mutable bool linked_ = false;
    mutable std::vector<uint32_t> fallBack_; ///< node of the longest proper suffix in the trie
    mutable std::vector<uint64_t> found_;    ///< lowest id ending at the node or any of its suffixes
    mutable std::vector<uint32_t> queue_;
    std::vector<uint32_t> free_;                     ///< nodes to use again
    size_t entries_ = 0;
};

} // namespace quorlen
