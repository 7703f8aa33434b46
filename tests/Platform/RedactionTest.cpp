#include "Platform/Redaction.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(RedactionTest, EndpointsLoseTheirUserInformation) {
    struct Case {
        const char* endpoint;
        const char* shown;
    };
    const Case cases[] = {
        {"https://s3.example.com", "https://s3.example.com"},
        {"http://127.0.0.1:9000/base/path", "http://127.0.0.1:9000/base/path"},
        {"", ""},
        {"https://", "https://"},
        {"https://KEY:SECRET@s3.example.com", "https://<private>@s3.example.com"},
        {"https://KEY:SECRET@ bad host", "https://<private>@ bad host"},
        {"http://user@host:9000/path", "http://<private>@host:9000/path"},
        {"HTTPS://K:S@host", "HTTPS://<private>@host"},
        // Secrets typed unencoded: "/", "+", "?", "#", "@" and even "://" inside them.
        {"https://KEY:se/cr+et@host/x", "https://<private>@host/x"},
        {"https://KEY:a?b#c@host", "https://<private>@host"},
        {"https://KEY:a@b@host", "https://<private>@host"},
        {"https://KEY:a://b@host", "https://<private>@host"},
        // No scheme at all.
        {"KEY:SECRET@host", "<private>@host"},
        {"@host", "<private>@host"},
        {"KEY:SECRET@", "<private>@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(redactedEndpoint(c.endpoint), c.shown);
    }
}

}  // namespace
}  // namespace corvane::platform
