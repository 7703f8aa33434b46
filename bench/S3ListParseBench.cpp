// Reading a 1000-key ListObjectsV2 page into S3ListResult, next to a bare expat pass over the
// same bytes: the difference is what the element tree and the result records cost.
#include <benchmark/benchmark.h>
#include <expat.h>

#include "S3Client/S3ResponseParser.hpp"

namespace corvane {
namespace {

std::string thousandKeyPage() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name><Prefix>photos/</Prefix>"
        "<KeyCount>1000</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>";
    for (int i = 0; i < 1000; ++i) {
        xml += "<Contents><Key>photos/2024/holiday &amp; friends/IMG_" +
               std::to_string(100000 + i) +
               ".jpg</Key><LastModified>2024-01-31T23:59:59.000Z</LastModified><ETag>&quot;"
               "9b2cf535f27731c974343645a3985328&quot;</ETag><Size>" +
               std::to_string(1000000 + i * 37) +
               "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    xml +=
        "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="
        "</NextContinuationToken></ListBucketResult>";
    return xml;
}

void BM_ListBucketResult(benchmark::State& state) {
    const std::string page = thousandKeyPage();
    for (auto _ : state) {
        S3ListResult result = S3ResponseParser::listBucketResult(page);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ListBucketResult);

void XMLCALL countStart(void* data, const XML_Char*, const XML_Char**) {
    ++*static_cast<long*>(data);
}
void XMLCALL ignoreEnd(void*, const XML_Char*) {}
void XMLCALL ignoreText(void*, const XML_Char*, int) {}

void BM_BareExpat(benchmark::State& state) {
    const std::string page = thousandKeyPage();
    for (auto _ : state) {
        long elements = 0;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &elements);
        XML_SetElementHandler(parser, countStart, ignoreEnd);
        XML_SetCharacterDataHandler(parser, ignoreText);
        XML_Parse(parser, page.data(), static_cast<int>(page.size()), XML_TRUE);
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_BareExpat);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
