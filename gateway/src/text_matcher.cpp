/*
 * Keeps the texts in a trie whose root children are also indexed by byte, and searches with an
 * Aho-Corasick pass over it. add and remove change the trie and clear linked_. The next lowest or
 * any call runs link, which rebuilds fallBack_ and found_ for every node reachable from the root;
 * search then reads each string once. Nodes cut off by remove go to free_, and add takes them
 * again before growing nodes_.
 */
#include "text_matcher.h"

#include <algorithm>

namespace quorlen {

uint32_t TextMatcher::child(uint32_t node, uint8_t byte) const
{
    // Index 0 doubles as "no child", since the root is never anyone's child.
    if (node == 0)
        return rootChildren_[byte];
    const auto& c = nodes_[node].children;
    const auto it = std::lower_bound(c.begin(), c.end(), byte, [](const Edge& e, uint8_t b) { return e.byte < b; });
    return it != c.end() && it->byte == byte ? it->node : 0;
}

void TextMatcher::add(std::string_view text, uint64_t id)
{
    uint32_t node = 0;
    for (const char ch : text) {
        const uint8_t b = uint8_t(ch);
        uint32_t next = child(node, b);
        if (next == 0) {
            if (free_.empty()) {
                next = uint32_t(nodes_.size());
                nodes_.emplace_back();
            } else {
                // A reused node comes back with no children, no ids and lowestId kNone, as remove
                // left it.
                next = free_.back();
                free_.pop_back();
            }
            auto& c = nodes_[node].children;
            c.insert(std::lower_bound(c.begin(), c.end(), b, [](const Edge& e, uint8_t x) { return e.byte < x; }),
                     Edge{b, next});
            // child reads the root's edges from rootChildren_, not from its list, so both must
            // gain the edge.
            if (node == 0)
                rootChildren_[b] = next;
        }
        node = next;
    }
    Node& n = nodes_[node];
    n.ids.push_back(id);
    n.lowestId = std::min(n.lowestId, id);
    ++entries_;
    linked_ = false;
}

void TextMatcher::remove(std::string_view text, uint64_t id)
{
    std::vector<uint32_t> path{0};
    path.reserve(text.size() + 1);
    for (const char ch : text) {
        const uint32_t next = child(path.back(), uint8_t(ch));
        if (next == 0)
            return;
        path.push_back(next);
    }
    Node& end = nodes_[path.back()];
    const auto it = std::find(end.ids.begin(), end.ids.end(), id);
    if (it == end.ids.end())
        return;
    end.ids.erase(it);
    // The removed id may have been the lowest, so the minimum is taken again over what remains.
    end.lowestId = end.ids.empty() ? kNone : *std::min_element(end.ids.begin(), end.ids.end());
    --entries_;
    linked_ = false;
    // Nodes that no longer lead to a text go back to the free list.
    for (size_t k = path.size() - 1; k > 0; --k) {
        Node& n = nodes_[path[k]];
        if (!n.ids.empty() || !n.children.empty())
            break;
        n.children.shrink_to_fit();
        n.ids.shrink_to_fit();
        auto& c = nodes_[path[k - 1]].children;
        const auto edge = std::find_if(c.begin(), c.end(), [&](const Edge& e) { return e.node == path[k]; });
        // When k is 1 the parent is the root, whose byte index must be cleared as well as its
        // list.
        if (k == 1)
            rootChildren_[edge->byte] = 0;
        c.erase(edge);
        free_.push_back(path[k]);
    }
}

void TextMatcher::link() const
{
    // Breadth first, so every node's fall-back (a shorter string) is done
    // before the node's children need it.
    fallBack_.assign(nodes_.size(), 0);
    found_.assign(nodes_.size(), kNone);
    found_[0] = nodes_[0].lowestId;
    queue_.clear();
    for (const Edge& e : nodes_[0].children) {
        // The root's id is folded in so that an empty text counts at every position.
        found_[e.node] = std::min(nodes_[e.node].lowestId, found_[0]);
        queue_.push_back(e.node);
    }
    for (size_t head = 0; head < queue_.size(); ++head) {
        const uint32_t u = queue_[head];
        for (const Edge& e : nodes_[u].children) {
            uint32_t f = fallBack_[u];
            uint32_t target = child(f, e.byte);
            while (target == 0 && f != 0) {
                f = fallBack_[f];
                target = child(f, e.byte);
            }
            fallBack_[e.node] = target;
            // With "ab" (id 7) and "b" (id 3), node "ab" falls back to node "b", so its found_ is
            // min(7, 3) = 3: searching "xab" reports 3.
            found_[e.node] = std::min(nodes_[e.node].lowestId, found_[target]);
            queue_.push_back(e.node);
        }
    }
    linked_ = true;
}

template <bool First>
uint64_t TextMatcher::search(std::string_view s, uint64_t best) const
{
    uint32_t node = 0;
    for (const char ch : s) {
        const uint8_t b = uint8_t(ch);
        uint32_t next = child(node, b);
        while (next == 0 && node != 0) {
            node = fallBack_[node];
            next = child(node, b);
        }
        node = next;
        // With First the first id below best ends the search, because any only asks whether one
        // exists.
        if (found_[node] < best) {
            best = found_[node];
            if (First)
                return best;
        }
    }
    return best;
}

uint64_t TextMatcher::lowest(std::string_view a, std::string_view b) const
{
    if (entries_ == 0)
        return kNone;
    if (!linked_)
        link();
    // Starting at the root's id covers an empty text even when a and b are empty and no byte is
    // read.
    uint64_t best = nodes_[0].lowestId; // the empty text
    best = search<false>(a, best);
    return search<false>(b, best);
}

bool TextMatcher::any(std::string_view a, std::string_view b) const
{
    if (entries_ == 0)
        return false;
    // An added empty text occurs in every string, so the links need not be built.
    if (nodes_[0].lowestId != kNone)
        return true;
    if (!linked_)
        link();
    return search<true>(a, kNone) != kNone || search<true>(b, kNone) != kNone;
}

} // namespace quorlen
