// S3XMLDocument turns a reply body into a small element tree: element names as written (no
// namespace processing), the character data directly inside each element, and the child
// elements in order. Attributes, comments, processing instructions and CDATA sections add
// nothing. External entities are never loaded, and a document that declares entities is refused.
//
// Thread safety: parse() may run on any number of threads at once; a returned tree is not
// changed afterwards and may be read from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class S3XMLDocument {
  public:
    class Node {
      public:
        explicit Node(std::string name) : name(std::move(name)) {}

        // The first direct child with exactly this name, or null. Grandchildren are not searched.
        const Node* first(std::string_view childName) const;
        // Every direct child with exactly this name, in document order.
        std::vector<const Node*> all(std::string_view childName) const;
        // The text of first(childName); none when there is no such child (an empty element
        // gives the empty text).
        std::optional<std::string> childText(std::string_view childName) const;

        std::string name;
        std::string text;
        std::vector<std::unique_ptr<Node>> children;
    };

    // Replies are small documents (a listing page of 1,000 keys is some 12,000 elements and a
    // few hundred KiB); anything beyond these bounds is not a reply we asked for. The bytes alone
    // do not bound the tree: every empty element "<a/>" costs four bytes of reply and over a
    // hundred of tree, so elements and the tree's memory have bounds of their own.
    struct Limits {
        std::size_t maxDocumentBytes = 32 * 1024 * 1024;
        std::size_t maxDepth = 64;
        std::size_t maxElements = 100'000;
        // Estimated: element names, their text and a fixed cost per element.
        std::size_t maxTreeBytes = 48 * 1024 * 1024;
    };
    // What the fixed cost per element is counted as, against maxTreeBytes: the node itself, its
    // slot in the parent's list (lists grow by doubling) and the allocator's own overhead.
    static constexpr std::size_t elementCost =
        sizeof(Node) + 2 * sizeof(std::unique_ptr<Node>) + 2 * sizeof(void*);

    enum class Failure {
        none,
        // Not one well-formed document, trailing content after the document element included,
        // or a document that declares entities.
        malformed,
        // Larger, deeper or with more elements or tree memory than the limits allow.
        tooLarge,
    };

    // The document element, or null when `bytes` are not one well-formed document or exceed
    // the default limits.
    static std::unique_ptr<Node> parse(std::string_view bytes);
    // The same under `limits`; when `failure` is given it is set to why nothing was returned
    // (Failure::none on success).
    static std::unique_ptr<Node> parse(std::string_view bytes, const Limits& limits,
                                       Failure* failure);
};

}  // namespace corvane
