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

        std::string name;
        std::string text;
        std::vector<std::unique_ptr<Node>> children;
    };

    // Replies are small documents; anything beyond these is not a reply we asked for.
    static constexpr std::size_t maxDocumentBytes = 32 * 1024 * 1024;
    static constexpr std::size_t maxDepth = 64;

    // The document element, or null when `bytes` are not one well-formed document (trailing
    // content after the document element included) or exceed the bounds above.
    static std::unique_ptr<Node> parse(std::string_view bytes);
};

}  // namespace corvane
