#include "S3Client/S3XMLDocument.hpp"

#include <expat.h>

#include <climits>

namespace corvane {
namespace {

using Failure = S3XMLDocument::Failure;

// The parse state: the synthetic root, the stack of open elements and what the tree has cost.
struct Builder {
    explicit Builder(const S3XMLDocument::Limits& limits) : limits(limits) {}

    const S3XMLDocument::Limits& limits;
    S3XMLDocument::Node root{""};
    std::vector<S3XMLDocument::Node*> stack{&root};
    int cdataDepth = 0;
    std::size_t elements = 0;
    std::size_t treeBytes = 0;
    // Set when the document is refused midway (over a limit, declares entities, out of memory).
    Failure refused = Failure::none;
    XML_Parser parser = nullptr;

    void refuse(Failure why) {
        refused = why;
        XML_StopParser(parser, XML_FALSE);
    }

    // Counts `bytes` more against the tree's memory; false (and refused) beyond the limit.
    bool charge(std::size_t bytes) {
        if (bytes > limits.maxTreeBytes - treeBytes) {
            refuse(Failure::tooLarge);
            return false;
        }
        treeBytes += bytes;
        return true;
    }
};

// No exception may unwind through expat: every callback that allocates catches and refuses.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(data);
    if (b->refused != Failure::none) {
        return;
    }
    if (b->stack.size() > b->limits.maxDepth || b->elements >= b->limits.maxElements) {
        b->refuse(Failure::tooLarge);
        return;
    }
    if (!b->charge(S3XMLDocument::elementCost + std::char_traits<char>::length(name))) {
        return;
    }
    ++b->elements;
    try {
        auto node = std::make_unique<S3XMLDocument::Node>(name);
        S3XMLDocument::Node* raw = node.get();
        b->stack.back()->children.push_back(std::move(node));
        b->stack.push_back(raw);
    } catch (...) {
        b->refuse(Failure::tooLarge);
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (b->stack.size() > 1) {
        b->stack.pop_back();
    }
}

void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
    auto* b = static_cast<Builder*>(data);
    // Text written as CDATA is not delivered to the tree.
    if (b->cdataDepth > 0 || b->refused != Failure::none) {
        return;
    }
    const auto size = static_cast<std::size_t>(length);
    if (!b->charge(size)) {
        return;
    }
    try {
        b->stack.back()->text.append(text, size);
    } catch (...) {
        b->refuse(Failure::tooLarge);
    }
}

void XMLCALL onStartCdata(void* data) {
    ++static_cast<Builder*>(data)->cdataDepth;
}
void XMLCALL onEndCdata(void* data) {
    --static_cast<Builder*>(data)->cdataDepth;
}

// S3 replies declare no entities. A document that does is refused before any expansion: expat
// only stops expansions beyond a hundredfold, which still lets a reply of a few megabytes
// grow into gigabytes of text or elements.
void XMLCALL refuseEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
    static_cast<Builder*>(data)->refuse(Failure::malformed);
}

// Refuses every external entity: nothing named by a reply is ever fetched or opened.
int XMLCALL refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

const S3XMLDocument::Node* S3XMLDocument::Node::first(std::string_view childName) const {
    for (const auto& child : children) {
        if (child->name == childName) {
            return child.get();
        }
    }
    return nullptr;
}

std::vector<const S3XMLDocument::Node*> S3XMLDocument::Node::all(std::string_view childName) const {
    std::vector<const Node*> found;
    for (const auto& child : children) {
        if (child->name == childName) {
            found.push_back(child.get());
        }
    }
    return found;
}

std::optional<std::string> S3XMLDocument::Node::childText(std::string_view childName) const {
    if (const Node* child = first(childName)) {
        return child->text;
    }
    return std::nullopt;
}

std::unique_ptr<S3XMLDocument::Node> S3XMLDocument::parse(std::string_view bytes) {
    return parse(bytes, Limits{}, nullptr);
}

std::unique_ptr<S3XMLDocument::Node> S3XMLDocument::parse(std::string_view bytes,
                                                          const Limits& limits, Failure* failure) {
    Failure ignored = Failure::none;
    Failure& why = failure != nullptr ? *failure : ignored;
    why = Failure::none;
    if (bytes.size() > limits.maxDocumentBytes || bytes.size() > INT_MAX) {
        why = Failure::tooLarge;
        return nullptr;
    }
    // While a long complete or copy runs, services keep the connection alive by sending
    // whitespace ahead of the document, before its XML declaration. Expat refuses a declaration
    // that is not at the very start, which would turn a finished upload into a failure.
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    bytes.remove_prefix(start == std::string_view::npos ? bytes.size() : start);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        why = Failure::tooLarge;
        return nullptr;
    }
    Builder builder(limits);
    builder.parser = parser;
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    XML_SetCdataSectionHandler(parser, onStartCdata, onEndCdata);
    XML_SetEntityDeclHandler(parser, refuseEntityDeclaration);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(parser, refuseExternalEntity);
    const auto status = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (builder.refused != Failure::none) {
        why = builder.refused;
        return nullptr;
    }
    if (status != XML_STATUS_OK || builder.root.children.empty()) {
        why = Failure::malformed;
        return nullptr;
    }
    return std::move(builder.root.children.front());
}

}  // namespace corvane
