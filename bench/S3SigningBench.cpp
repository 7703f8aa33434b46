// The cost of signing: one request through the signer alone, and one whole makeRequest (URL
// building, percent-encoding and signing) as every operation of the client pays it.
#include <benchmark/benchmark.h>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/SigV4Signer.hpp"
#include "S3Client/detail/ClientPipeline.hpp"
#include "support/FakeHttpSession.hpp"

namespace corvane {
namespace {

void BM_SignRequest(benchmark::State& state) {
    const SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             "us-east-1", "s3");
    platform::HttpRequest base;
    base.method = "PUT";
    base.url = *platform::HttpUrl::parse(
        "https://examplebucket.s3.amazonaws.com/photos/2024/holiday%20pictures/IMG_0001.jpg");
    base.headers.set("Content-Type", "image/jpeg");
    base.headers.set("x-amz-meta-mtime", "1700000000.5");
    const platform::Date date(1'700'000'000'000'000);
    for (auto _ : state) {
        platform::HttpRequest request = base;
        signer.sign(request, sigv4::unsignedPayload, date);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_SignRequest);

void BM_MakeRequest(benchmark::State& state) {
    S3HTTPClient client("https://s3.example.com", "us-east-1", "examplebucket", "AK", "SK", false,
                        std::make_shared<testing::FakeHttpSession>());
    const std::string key = "photos/2024/holiday pictures/IMG_0001.jpg";
    const RequestHeaders headers{{"Content-Type", "image/jpeg"},
                                 {"x-amz-meta-mtime", "1700000000.5"}};
    for (auto _ : state) {
        auto request = detail::ClientPipeline::makeRequest(client, "PUT", key, {}, headers,
                                                           sigv4::unsignedPayload);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_MakeRequest);

void BM_PayloadHash(benchmark::State& state) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(sigv4::hexSHA256(body));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PayloadHash)->Arg(4096)->Arg(4 << 20);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
