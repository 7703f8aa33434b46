#include "S3Client/S3XMLDocument.hpp"

#include <expat.h>

#include <climits>

namespace corvane {
namespace {

// The parse state: the synthetic root and the stack of open elements.
struct Builder {
    S3XMLDocument::Node root{""};
    std::vector<S3XMLDocument::Node*> stack{&root};
    int cdataDepth = 0;
    // Set when the document is refused midway (too deep, declares entities, out of memory).
    bool refused = false;
    XML_Parser parser = nullptr;

    void refuse() {
        refused = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// No exception may unwind through expat: every callback that allocates catches and refuses.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(data);
    if (b->stack.size() > S3XMLDocument::maxDepth) {
        b->refuse();
        return;
    }
    try {
        auto node = std::make_unique<S3XMLDocument::Node>(name);
        S3XMLDocument::Node* raw = node.get();
        b->stack.back()->children.push_back(std::move(node));
        b->stack.push_back(raw);
    } catch (...) {
        b->refuse();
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
    if (b->cdataDepth > 0) {
        return;
    }
    try {
        b->stack.back()->text.append(text, static_cast<std::size_t>(length));
    } catch (...) {
        b->refuse();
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
    static_cast<Builder*>(data)->refuse();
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

std::unique_ptr<S3XMLDocument::Node> S3XMLDocument::parse(std::string_view bytes) {
    if (bytes.size() > maxDocumentBytes) {
        return nullptr;
    }
    // While a long complete or copy runs, services keep the connection alive by sending
    // whitespace ahead of the document, before its XML declaration. Expat refuses a declaration
    // that is not at the very start, which would turn a finished upload into a failure.
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    bytes.remove_prefix(start == std::string_view::npos ? bytes.size() : start);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return nullptr;
    }
    Builder builder;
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
    if (status != XML_STATUS_OK || builder.refused || builder.root.children.empty()) {
        return nullptr;
    }
    return std::move(builder.root.children.front());
}

}  // namespace corvane
