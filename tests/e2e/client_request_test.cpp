// The request core against a real HTTPS server on loopback: URLs, headers,
// bodies, status handling and the response caps.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "core/build_info.hpp"

namespace tavrin::test {
namespace {


// Checks what a client puts on the wire and how it turns an answer into a body or an error
// message. A test registers answers on the fixture's server, puts settings in the store and sends
// through a fixture helper, which builds a new client from the store for that one exchange. It
// then compares the result with the request the server recorded. Table tests run all their rows
// against one server and one transport, so request counts add up from row to row, and registering
// a path again has to replace its earlier answer.
constexpr std::size_t kJsonCap = 16 * 1024 * 1024;
// The cap for calls that don't expect JSON: 8,388,608 bytes, against 16,777,216 when JSON is
// expected. The size test probes both at the exact value and one byte above, so they must stay
// equal to the limits the client enforces.
constexpr std::size_t kRawCap = 8 * 1024 * 1024;

// A JSON text (one string) of exactly n bytes.
std::string jsonOfSize(std::size_t n) {
    // The quotes overwrite the first and last letters instead of being added, so the length stays
    // n: 5 gives three letters between two quotes. n must be at least 2; one byte would be a lone
    // quote, and front() on an empty string is undefined.
    std::string text(n, 'a');
    text.front() = '"';
    text.back() = '"';
    return text;
}

using ClientRequest = ClientTest;

// Trailing slashes of the base are dropped, then /api/v1 is added unless the base already ends in
// it. So /gateway/api/v1/ keeps its single prefix, while /API/V1 gains one because the comparison
// is case-sensitive. A base that ends in the prefix twice is left with both.
TEST_F(ClientRequest, UrlIsBasePrefixAndPath) {
    const std::string origin = server.url();
    const std::string localhost = "https://localhost:" + std::to_string(server.port());
    struct Case {
        std::string apiUrl;
        std::string path;
        // The request target as the server received it, query included. A fragment is not part of
        // an HTTP request, which is why the row with "#top" expects a bare "/".
        std::string target;
    };
    // substr(5) cuts the five letters of "https" off the origin, so that row has an upper-case
    // scheme and is otherwise the same address.
    const Case cases[] = {
        {origin, "accounts", "/api/v1/accounts"},
        {origin + "/", "accounts", "/api/v1/accounts"},
        {origin + "///", "accounts", "/api/v1/accounts"},
        {origin + "/api/v1", "accounts", "/api/v1/accounts"},
        {origin + "/api/v1/", "accounts", "/api/v1/accounts"},
        {"HTTPS" + origin.substr(5) + "/api/v1", "accounts", "/api/v1/accounts"},
        {localhost + "/api/v1", "accounts", "/api/v1/accounts"},
        {origin + "/gateway", "accounts", "/gateway/api/v1/accounts"},
        {origin + "/gateway/api/v1/", "accounts", "/gateway/api/v1/accounts"},
        {origin + "/API/V1", "accounts", "/API/V1/api/v1/accounts"},
        {origin + "/api/v1/api/v1", "accounts", "/api/v1/api/v1/accounts"},
        // A query or fragment in the base takes the rest into itself.
        {origin + "?tenant=1", "accounts", "/?tenant=1/api/v1/accounts"},
        {origin + "#top", "accounts", "/"},
        // The path goes out exactly as the caller escaped it.
        {origin, "gpu/instances/a%2Fb%20c", "/api/v1/gpu/instances/a%2Fb%20c"},
        {origin, "gpu/instances/..", "/api/v1/gpu/instances/.."},
        {origin, "models?limit=5", "/api/v1/models?limit=5"},
    };
    for (const Case& c : cases) {
        store.setExplicit("api_url", c.apiUrl);
        auto body = get(c.path);
        ASSERT_TRUE(body.has_value()) << c.apiUrl << ": " << body.error().message;
        EXPECT_EQ(server.lastRequest().target, c.target) << c.apiUrl << " + " << c.path;
    }
    // One request for each row: a retry or an extra round trip would raise the count even if the
    // last target were right.
    EXPECT_EQ(server.requestCount(), std::size(cases));
}

TEST_F(ClientRequest, GetSendsTheFixedHeadersAndNoBody) {
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])"));
    auto body = get("accounts");
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, R"([{"id":1}])");

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer test-key");
    EXPECT_EQ(r.header("Accept"), "application/json");
    // The value check above doesn't tell how many Accept lines came in; a second one, such as an
    // HTTP library's own default, would show only in the count.
    EXPECT_EQ(r.headerCount("Accept"), 1u);
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("User-Agent"), "tavrin-ctl/" + std::string(build::Version));
    // The account and idempotency headers are left out because neither value was given here. A GET
    // also goes without Content-Length, unlike the bodiless POST and DELETE in MethodsAndBodies,
    // which announce a length of 0.
    for (const char* absent : {"Content-Type", "Content-Length", "Transfer-Encoding", "Expect",
                               "Idempotency-Key", "X-Account-ID", "Cookie"}) {
        EXPECT_FALSE(r.header(absent).has_value()) << absent;
    }
    EXPECT_EQ(r.body, "");
}

TEST_F(ClientRequest, PostSendsBodyWithLengthAndOptionalHeaders) {
    store.setExplicit("account_id", "acct-7");
    // Large enough that an HTTP layer would ask for 100-continue on its own.
    std::string payload = R"({"input":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
    server.on("POST", "/api/v1/managed_requests", Answer(201, R"({"id":"r1"})"));
    // The body is passed as a view of payload, not as a copy, so payload has to live until the
    // call returns. It is compared with what the server received further down.
    auto body = apiRequestBytesContext(Context{}, "POST", "managed_requests", payload,
                                       "application/json", "idem-123", true);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, R"({"id":"r1"})");

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/managed_requests");
    EXPECT_EQ(r.body, payload);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(payload.size()));
    EXPECT_EQ(r.header("Idempotency-Key"), "idem-123");
    EXPECT_EQ(r.header("X-Account-ID"), "acct-7");
    // A client that sends Expect may hold its body back until the server replies to it. The size
    // is known beforehand, so the body goes out at once with Content-Length and needs no chunked
    // coding.
    EXPECT_FALSE(r.header("Expect").has_value());
    EXPECT_FALSE(r.header("Transfer-Encoding").has_value());
    for (const char* once :
         {"Authorization", "Accept", "Content-Type", "Idempotency-Key", "X-Account-ID"}) {
        EXPECT_EQ(r.headerCount(once), 1u) << once;
    }
}

TEST_F(ClientRequest, MethodsAndBodies) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string contentType;
        std::optional<std::string> sentType;  // Content-Type as received
    };
    // An empty string and nullopt are different inputs: the first is a body of zero bytes and
    // keeps its content type, the second is no body and drops it. In the "raw" row the header is
    // expected to arrive with an empty value, so neither a missing Content-Type nor a default
    // filled in by a library would pass.
    const Case cases[] = {
        // A given body is sent, even an empty one, with its content type.
        {"POST", "", "application/json", "application/json"},
        {"PATCH", R"({"name":"n"})", "application/json", "application/json"},
        {"POST", "raw", "", ""},
        {"POST", "--b\r\n--b--\r\n", "multipart/form-data; boundary=b",
         "multipart/form-data; boundary=b"},
        // No body: no content type, whatever the caller passed; length 0.
        {"DELETE", std::nullopt, "application/json", std::nullopt},
        {"POST", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        // Converting optional<string> to optional<string_view> keeps nullopt as nullopt and "" as
        // a present, empty view, so the distinction made in the table reaches the client.
        auto got = apiRequestBytesContext(Context{}, c.method, "projects/p1", c.body, c.contentType,
                                          "", true);
        ASSERT_TRUE(got.has_value()) << c.method << ": " << got.error().message;
        const RecordedRequest r = server.lastRequest();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, "/api/v1/projects/p1");
        EXPECT_EQ(r.body, c.body.value_or("")) << c.method;
        EXPECT_EQ(r.header("Content-Type"), c.sentType) << c.method;
        // No body also counts as size 0 here, so both the DELETE and the bodiless POST must carry
        // "Content-Length: 0".
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.value_or("").size()))
            << c.method;
        EXPECT_FALSE(r.header("Expect").has_value());
    }
}

TEST_F(ClientRequest, KeyFromApiKeyElseToken) {
    struct Case {
        std::string apiKey;
        std::string token;
        std::optional<std::string> sent;  // nullopt: nothing may be sent
    };
    // api_key wins when both are set, and an empty value counts as unset. A space or tab inside
    // the key goes out unchanged; the control characters that are refused have their own test
    // below.
    const Case cases[] = {
        {"key-a", "", "Bearer key-a"},
        {"", "tok-b", "Bearer tok-b"},
        {"key-a", "tok-b", "Bearer key-a"},
        {"k e\ty", "", "Bearer k e\ty"},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        store.setExplicit("api_key", c.apiKey);
        // Both settings are written for each row, empty ones too, since the store keeps its values
        // between rows: without this the "tok-b" of the third row would still be there in the last
        // one, which needs no key at all.
        store.setExplicit("token", c.token);
        // Earlier rows have already raised the count, so the row without a key compares against
        // this value rather than zero.
        const std::size_t before = server.requestCount();
        auto got = get("accounts");
        if (c.sent) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(server.lastRequest().header("Authorization"), c.sent);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message,
                      "set TAVRIN_TOKEN to a customer API key from the console");
            EXPECT_EQ(server.requestCount(), before);
        }
    }
}

TEST_F(ClientRequest, BadBaseIsReportedBeforeTheMissingKey) {
    // With the key empty as well, both complaints would apply. Getting the one about the URL shows
    // that the base is checked first.
    store.setExplicit("api_key", "");
    // The three bases fail for different reasons: plain http, a user name in the URL, and no
    // scheme. The last is wrapped in std::string because a braced list in a range-for needs
    // elements of one type.
    for (std::string apiUrl :
         {"http://127.0.0.1:" + std::to_string(server.port()),
          "https://user@127.0.0.1:" + std::to_string(server.port()), std::string("127.0.0.1")}) {
        store.setExplicit("api_url", apiUrl);
        auto got = get("accounts");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "api-url must be an HTTPS URL without credentials");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientRequest, ConnectionRefused) {
    store.setExplicit("api_url", "https://127.0.0.1:" + std::to_string(deadPort()));
    auto got = get("accounts");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API connection failed");
}

TEST_F(ClientRequest, FailureStatuses) {
    // The two codes sit on either side of the length limit: "e" and 63 digits make 64 characters,
    // which are shown, and one digit more makes 65, which drops the code from the message.
    const std::string code64 = "e" + std::string(63, '1');
    const std::string code65 = "e" + std::string(64, '1');
    struct Case {
        Answer answer;
        std::string message;
    };
    // The status is reported in each row, the code only when it passes the check. Key names match
    // in any case ("ERROR", "CODE"), but the value "Not_Found" does not pass. In the raw string \n
    // is a JSON escape that decodes to a newline, and that one character discards the whole code
    // rather than being trimmed. A gzip-coded body is decoded before the code is looked for.
    const Case cases[] = {
        {Answer(404, R"({"error":{"code":"not_found"}})"), "API returned HTTP 404 (not_found)"},
        {Answer(404, R"({"ERROR":{"CODE":"not_found"}})"), "API returned HTTP 404 (not_found)"},
        {Answer(404, R"({"error":{"code":"Not_Found"}})"), "API returned HTTP 404"},
        {Answer(404, R"({"error":{"code":")" + code64 + R"("}})"),
         "API returned HTTP 404 (" + code64 + ")"},
        {Answer(404, R"({"error":{"code":")" + code65 + R"("}})"), "API returned HTTP 404"},
        {Answer(404, R"({"error":{"code":"not_found\n"}})"), "API returned HTTP 404"},
        {Answer(404, R"({"error":"not_found"})"), "API returned HTTP 404"},
        {Answer(404, "<html><h1>Not Found</h1></html>").type("text/html"), "API returned HTTP 404"},
        {Answer(401, R"({"error":{"code":"unauthorized"}})").gzipped(),
         "API returned HTTP 401 (unauthorized)"},
        {Answer(500, ""), "API returned HTTP 500"},
        {Answer(503, R"({"error":{"code":"maintenance"}})"), "API returned HTTP 503 (maintenance)"},
    };
    for (const Case& c : cases) {
        server.on("GET", "/api/v1/thing", c.answer);
        auto got = get("thing");
        ASSERT_FALSE(got.has_value()) << c.answer.body;
        EXPECT_EQ(got.error().message, c.message) << c.answer.body;
    }
}

TEST_F(ClientRequest, RedirectsAreNotFollowed) {
    // The target of the redirects would answer 200, so a client that followed them would return
    // "{}" and fail the checks below.
    server.on("GET", "/api/v1/elsewhere", Answer(200, "{}"));
    const std::string location = server.url() + "/api/v1/elsewhere";
    server.on("GET", "/api/v1/moved", Answer(302, "").header("Location", location));
    server.on(
        "GET", "/api/v1/moved-record",
        Answer(301, R"({"error":{"code":"moved_permanently"}})").header("Location", location));

    auto got = get("moved");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API returned HTTP 302");
    got = get("moved-record");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API returned HTTP 301 (moved_permanently)");
    // One request for each of the two calls, so nothing was sent to the redirect target, not even
    // with its answer thrown away.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(ClientRequest, SuccessBodies) {
    struct Case {
        Answer answer;
        bool jsonExpected;
        std::optional<std::string> body;  // nullopt: "API returned invalid JSON"
    };
    // An empty body passes even when JSON is expected, but three spaces don't: zero bytes are
    // exempt, blank text is not. Accepted text comes back byte for byte, with its surrounding
    // whitespace.
    const Case cases[] = {
        {Answer(200, R"({"a":1})"), true, R"({"a":1})"},
        {Answer(200, ""), true, ""},
        {Answer(204, ""), true, ""},
        {Answer(200, "null"), true, "null"},
        {Answer(200, " \n{\"a\":[1,2]}\r\n\t "), true, " \n{\"a\":[1,2]}\r\n\t "},
        {Answer(201, R"({"id":"x"})"), true, R"({"id":"x"})"},
        {Answer(200, "{\"a\":1} trailing"), true, std::nullopt},
        {Answer(200, "{\"a\":1}{}"), true, std::nullopt},
        {Answer(200, "{"), true, std::nullopt},
        {Answer(200, "   "), true, std::nullopt},
        {Answer(200, "<html></html>").type("text/html"), true, std::nullopt},
        {Answer(200, R"({"gz":true})").gzipped(), true, R"({"gz":true})"},
        // Without JSON expected, any body comes back unchecked.
        {Answer(200, "\x89PNG\r\n\x1a\n").type("image/png"), false, "\x89PNG\r\n\x1a\n"},
        {Answer(200, "{"), false, "{"},
    };
    for (const Case& c : cases) {
        server.on("GET", "/api/v1/thing", c.answer);
        auto got = get("thing", c.jsonExpected);
        if (c.body) {
            ASSERT_TRUE(got.has_value()) << c.answer.body << ": " << got.error().message;
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got.has_value()) << c.answer.body;
            EXPECT_EQ(got.error().message, "API returned invalid JSON") << c.answer.body;
        }
    }
}

TEST_F(ClientRequest, SizeCapsCountDecodedBytes) {
    struct Case {
        bool jsonExpected;
        std::size_t size;
        bool gzip;
        int status;
        bool fits;
    };
    // The same size can pass or fail by kind of call: 8,388,609 bytes are too many for a raw call
    // but well within the JSON cap. The 404 row must report the limit, not "API returned HTTP
    // 404".
    const Case cases[] = {
        {true, kJsonCap, false, 200, true},
        {true, kJsonCap + 1, false, 200, false},
        // Coded, the bodies are a few kilobytes; the cap is on what they decode to.
        {true, kJsonCap, true, 200, true},
        {true, kJsonCap + 1, true, 200, false},
        {false, kRawCap, false, 200, true},
        {false, kRawCap + 1, false, 200, false},
        {false, kRawCap + 1, true, 200, false},
        // The cap comes before the status.
        {true, kJsonCap + 1, false, 404, false},
    };
    for (const Case& c : cases) {
        // The body is valid JSON at any size used here, so a refusal can only come from its
        // length, not from the JSON check.
        Answer answer(c.status, jsonOfSize(c.size));
        answer.gzip = c.gzip;
        server.on("GET", "/api/v1/big", answer);
        auto got = get("big", c.jsonExpected);
        const std::string label = std::to_string(c.size) + (c.gzip ? " gzip" : "");
        if (c.fits) {
            ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message;
            EXPECT_EQ(got->size(), c.size) << label;
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print two texts of up to 16
            // MiB, as EXPECT_EQ would.
            EXPECT_TRUE(*got == answer.body) << label;
        } else {
            ASSERT_FALSE(got.has_value()) << label;
            EXPECT_EQ(got.error().message, "API response exceeds limit") << label;
        }
    }
    // The client is still usable after cutting a response off.
    server.on("GET", "/api/v1/small", Answer(200, "[]"));
    auto got = get("small");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "[]");
}

TEST_F(ClientRequest, ControlCharactersInHeaderValuesSendNothing) {
    struct Case {
        std::string apiKey;
        std::string accountId;
        std::string idempotencyKey;
        std::string contentType;
    };
    // Each row spoils one value and leaves the others usable. The explicit length 6 keeps the zero
    // byte and the "x" after it; built from the literal alone, the string would end at "acct" and
    // be an acceptable account id.
    const Case cases[] = {
        {"key\r\nX-Injected: 1", "", "", "application/json"},
        {"key\n", "", "", "application/json"},
        {"test-key", "acct\r\nX-Injected: 1", "", "application/json"},
        {"test-key", std::string("acct\0x", 6), "", "application/json"},
        {"test-key", "", "idem\nx", "application/json"},
        {"test-key", "", "", "application/json\r\nX-Injected: 1"},
        {"key\x7f", "", "", "application/json"},
    };
    for (const Case& c : cases) {
        store.setExplicit("api_key", c.apiKey);
        store.setExplicit("account_id", c.accountId);
        auto got = apiRequestBytesContext(Context{}, "POST", "managed_requests", std::string("{}"),
                                          c.contentType, c.idempotencyKey, true);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "API connection failed");
    }
    // A refused connection gives the same message, so the message alone doesn't show that the
    // values were stopped beforehand. The count does, and zero after the loop covers all rows.
    EXPECT_EQ(server.requestCount(), 0u);
}

// A large answer arrives in many pieces and is checked as they come: a fault
// anywhere in it, and only a fault, refuses it, also when gzip-coded.
TEST_F(ClientRequest, LargeAnswersAreJudgedWhole) {
    std::string records = "[";
    for (int i = 0; records.size() < (2u << 20); ++i) {
        records += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                   R"(,"name":"n\u00e9-)" + std::to_string(i) + R"(","ok":true,"x":null})";
    }
    std::string broken = records;
    // The byte replaces one in the middle and the length stays the same. Where it lands doesn't
    // matter: JSON allows a raw 0x01 neither inside a string nor between tokens.
    broken[broken.size() / 2] = '\x01';  // a control byte inside a record
    const struct {
        std::string label;
        std::string body;
        bool gzip;
        bool valid;
    } cases[] = {
        {"records", records + "]", false, true},
        {"records, gzip", records + "]", true, true},
        {"unclosed", records, false, false},
        {"trailing text", records + "] x", false, false},
        {"control byte in the middle", broken + "]", false, false},
        {"control byte in the middle, gzip", broken + "]", true, false},
    };
    for (const auto& c : cases) {
        Answer answer(200, c.body);
        answer.gzip = c.gzip;
        server.on("GET", "/api/v1/list", answer);
        auto got = get("list", true);
        if (c.valid) {
            ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message;
            // As in the size test, a plain comparison keeps megabytes of text out of a failure
            // report.
            EXPECT_TRUE(*got == c.body) << c.label;
        } else {
            ASSERT_FALSE(got.has_value()) << c.label;
            EXPECT_EQ(got.error().message, "API returned invalid JSON") << c.label;
        }
    }
}

TEST_F(ClientRequest, ShortFormIsAJsonGetWithoutKey) {
    server.on("GET", "/api/v1/accounts", Answer(200, "[]"));
    // The content type is passed although there is no body, and the check below expects it not to
    // be sent.
    auto got = apiRequestContent("GET", "accounts", std::nullopt, "application/json");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "[]");
    const RecordedRequest r = server.lastRequest();
    EXPECT_FALSE(r.header("Idempotency-Key").has_value());
    EXPECT_FALSE(r.header("Content-Type").has_value());

    // Text after a complete value is refused only when JSON is expected, so this shows that the
    // short form asks for the check.
    server.on("GET", "/api/v1/accounts", Answer(200, "[] x"));
    got = apiRequestContent("GET", "accounts", std::nullopt, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API returned invalid JSON");
}

TEST_F(ClientRequest, SettingsAreReadAtEveryCall) {
    TestServer second;
    second.setDefault(Answer(200, "{}"));
    auto got = get("accounts");
    ASSERT_TRUE(got.has_value());
    // The fixture's clients object stays the same; only the store behind it changes. The new base
    // already ends in /api/v1, and the next call must go to the second server with the new key and
    // account.
    store.setExplicit("api_url", second.url() + "/api/v1");
    store.setExplicit("api_key", "new-key");
    store.setExplicit("account_id", "acct-2");
    got = get("accounts");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(server.requestCount(), 1u);
    ASSERT_EQ(second.requestCount(), 1u);
    EXPECT_EQ(second.lastRequest().header("Authorization"), "Bearer new-key");
    EXPECT_EQ(second.lastRequest().header("X-Account-ID"), "acct-2");
}

TEST_F(ClientRequest, CookiesAreNeitherKeptNorSent) {
    // Path=/ covers the next request too, so a cookie kept anywhere, including in the transport
    // that both clients share, would be sent with it.
    server.on("GET", "/api/v1/login",
              Answer(200, "{}").header("Set-Cookie", "session=abc; Path=/"));
    ASSERT_TRUE(get("login").has_value());
    ASSERT_TRUE(get("accounts").has_value());
    EXPECT_FALSE(server.lastRequest().header("Cookie").has_value());
}

TEST_F(ClientRequest, ConnectionsAreReusedUnlessARepeatCouldHarm) {
    // Each helper call makes a new client, so an open connection can only be carried over by the
    // shared transport.
    ASSERT_TRUE(get("accounts").has_value());
    ASSERT_TRUE(get("projects").has_value());
    // With an idempotency key a POST may go out again; it may reuse.
    ASSERT_TRUE(apiRequestBytesContext(Context{}, "POST", "managed_requests", std::string("{}"),
                                       "application/json", "idem-1", true)
                    .has_value());
    // Without one it gets a connection of its own.
    ASSERT_TRUE(
        apiRequestContent("POST", "projects", std::string("{}"), "application/json").has_value());
    // remotePort is the client's end of the connection, so equal ports mean a reused connection.
    // The expected pattern is p, p, p, q: both GETs and the POST with a key share one, and the
    // POST without a key has another.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
    EXPECT_EQ(requests[1].remotePort, requests[2].remotePort);
    EXPECT_NE(requests[2].remotePort, requests[3].remotePort);
}

}  // namespace
}  // namespace tavrin::test
