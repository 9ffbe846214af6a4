// The sandbox's request handling. The first byte picks how the input comes:
// as raw HTTP read by the HTTP library's own request parser and turned into
// a call as the server turns it (toCall), as an upload written by the tool's
// multipart writer with fuzzed names and content, or as a few calls built
// from the input and served one after another by one world. Every reply is
// a status the service may send, a JSON body that reads, an error record
// with a code and a message, and headers that cannot split a header line;
// an upload's file name and content arrive as the tool sent them.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "api/multipart.hpp"
#include "fuzz_support.hpp"
#include "http_call.hpp"
#include "json.hpp"
#include "world.hpp"

namespace {

using namespace tavrin;

constexpr const char* kKey = "fuzz-key";

void checkReply(const sandbox::Reply& reply) {
    fuzz::require(reply.status >= 200 && reply.status <= 599, "a reply's status is the service's");
    for (const auto& [name, value] : reply.headers) {
        fuzz::require(name.find_first_of("\r\n:") == std::string::npos &&
                          value.find_first_of("\r\n") == std::string::npos,
                      "a reply's header cannot split its line");
    }
    if (!reply.contentType.starts_with("application/json")) {
        return;
    }
    auto body = sandbox::json::parse(reply.body);
    fuzz::require(body.has_value(), "a JSON reply reads as JSON");
    if (reply.status >= 400) {
        const sandbox::json::Value* error = body->find("error");
        fuzz::require(error != nullptr && error->find("code") && error->find("message") &&
                          error->find("code")->string() && error->find("message")->string(),
                      "an error reply has a code and a message");
    }
}

// The server's request parser, reached as the server reaches it: a request
// read from a stream, routed to one handler for every path.
class Peer : public httplib::Server {
  public:
    explicit Peer(sandbox::World& world) {
        set_payload_max_length(40u * 1024 * 1024);
        const auto handler = [this, &world](const httplib::Request& req, httplib::Response& res) {
            if (!req.path.starts_with(sandbox::kApiPrefix)) return;
            calls.push_back(sandbox::toCall(req));
            const sandbox::Reply reply = world.handle(calls.back());
            checkReply(reply);
            res.status = reply.status;
            res.set_content(reply.body, reply.contentType);
        };
        constexpr const char* kEveryPath = "[\\s\\S]*";
        Get(kEveryPath, handler);
        Post(kEveryPath, handler);
        Patch(kEveryPath, handler);
        Delete(kEveryPath, handler);
        Put(kEveryPath, handler);
        Options(kEveryPath, handler);
    }

    void serve(std::string_view bytes) {
        httplib::detail::BufferStream stream;
        stream.write(bytes.data(), bytes.size());
        bool closed = false;
        // Several requests on one connection, as keep-alive sends them.
        for (int i = 0; i < 4 && !closed; ++i) {
            if (!process_request(stream, false, closed, [](httplib::Request&) {})) break;
        }
    }

    std::vector<sandbox::Call> calls;
};

void rawHttp(sandbox::World& world, std::string_view bytes) {
    Peer peer(world);
    peer.serve(bytes);
    for (const sandbox::Call& call : peer.calls) {
        fuzz::require(call.multipart || call.parts.empty(), "only a form has parts");
    }
}

void upload(sandbox::World& world, FuzzedDataProvider& in) {
    const std::string field = in.ConsumeRandomLengthString(40);
    const std::string value = in.ConsumeRandomLengthString(40);
    const std::string fileName = in.ConsumeRandomLengthString(80);
    const std::string content = in.ConsumeRemainingBytesAsString();
    const std::string boundary(40, 'b');
    for (const std::string* part : {&field, &value, &fileName, &content}) {
        if (part->find(boundary.substr(0, 20)) != std::string::npos) return;
    }
    api::MultipartBody form(boundary);
    form.addField(field, value);
    form.beginFile("file", fileName);
    form.appendContent(content);
    const std::string body = form.finish();
    const std::string request =
        "POST /api/v1/documents HTTP/1.1\r\nHost: sandbox\r\n"
        "Authorization: Bearer " +
        std::string(kKey) + "\r\nContent-Type: " + form.contentType() +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Peer peer(world);
    peer.serve(request);
    fuzz::require(peer.calls.size() == 1, "an upload is one call");
    const sandbox::Call& call = peer.calls.front();
    fuzz::require(call.multipart, "an upload is a form");
    const sandbox::Upload* file = nullptr;
    for (const sandbox::Upload& part : call.parts) {
        if (part.name == "file") file = &part;
    }
    fuzz::require(file != nullptr, "the file part arrives");
    fuzz::require(file->content == content, "the file's content arrives whole");
    // CR and LF go as %0D and %0A, which the service reads as they are.
    if (fileName.find_first_of("\r\n") == std::string::npos) {
        fuzz::require(file->filename == fileName, "the file's name arrives as the tool sent it");
    }
}

void calls(sandbox::World& world, FuzzedDataProvider& in) {
    static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    static const char* const kPaths[] = {
        "accounts",         "projects",          "projects/",   "ssh_keys",
        "ssh_keys/",        "gpu_offerings",     "gpu_rentals", "gpu_rentals/",
        "managed_requests", "managed_requests/", "models",      "documents",
        "documents/",       "billing/wallet",    "quote",       ""};
    static const char* const kTypes[] = {"application/json", "multipart/form-data; boundary=x",
                                         "text/plain", ""};
    for (int i = 0; i < 6 && in.remaining_bytes() > 0; ++i) {
        sandbox::Call call;
        call.method = in.PickValueInArray(kMethods);
        call.path = std::string(in.PickValueInArray(kPaths)) + in.ConsumeRandomLengthString(24);
        call.authorization = in.ConsumeProbability<float>() < 0.9f
                                 ? std::string("Bearer ") + kKey
                                 : in.ConsumeRandomLengthString(16);
        if (in.ConsumeBool()) call.accountId = in.ConsumeRandomLengthString(8);
        if (in.ConsumeBool()) call.idempotencyKey = in.ConsumeRandomLengthString(70);
        call.contentType = in.PickValueInArray(kTypes);
        call.multipart = call.contentType.starts_with("multipart/");
        if (call.multipart) {
            const int parts = in.ConsumeIntegralInRange(0, 3);
            for (int p = 0; p < parts; ++p) {
                call.parts.push_back(
                    {in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(20),
                     in.ConsumeRandomLengthString(20), in.ConsumeRandomLengthString(200)});
            }
        } else {
            call.body = in.ConsumeRandomLengthString(300);
        }
        checkReply(world.handle(call));
    }
    fuzz::require(sandbox::json::parse(world.operationsJson()).has_value(),
                  "the operations listing is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    sandbox::World world(kKey);
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            rawHttp(world, fuzz::asText(data + 1, size - 1));
            break;
        case 1:
            upload(world, in);
            break;
        default:
            calls(world, in);
            break;
    }
    return 0;
}
