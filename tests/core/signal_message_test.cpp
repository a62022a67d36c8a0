/*
 * Checks both directions of the signaling text format. encodeSignalMessage turns a struct into
 * JSON text ended by a newline, and decodeSignalMessage turns received text into a struct or an
 * error. Inside a message the payload stays JSON text, so a session description or an ICE
 * candidate is decoded in a second step by functions of its own. Both rest on the quoting and
 * UTF-8 repair that the JsonText test covers directly. The tests share no state, and a new rule
 * often needs just one more row in a table.
 */
#include "core/signal_message.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "core/json_text.h"

namespace oskelo {
namespace {

// Compares complete strings, because the key order, the closing newline and the leaving out of
// empty fields all belong to the form. An empty string, a zero size or an empty list writes no
// key: "release" with nothing else set gives just {"type":"release"}.
TEST(SignalMessageEncode, WireFormsAreExact) {
    struct Case {
        const char* name;
        // The rows fill this by position: type, slug, token, file name, file size, ICE servers,
        // payload, error. A field inserted in the middle of SignalMessage would shift the values
        // in these rows.
        SignalMessage m;
        std::string want;
    };
    SignalMessage registered;
    registered.Type = "registered";
    registered.Slug = "abc";
    registered.Token = "t1";
    // The first server has no credentials and is written with "urls" alone; the second has both
    // and gets "username" and "credential" too.
    registered.IceServers = {{{"stun:stun.example.org:3478"}, "", ""},
                             {{"turn:a:1", "turn:b:2"}, "user", "secret"}};
    SignalMessage offer;
    offer.Type = "offer";
    offer.Token = "t1";
    // The spaces here must be gone in the result, while the escaped \r\n inside the string has to
    // stay escaped.
    offer.Payload = R"( { "type" : "offer", "sdp" : "v=0\r\n" } )";
    SignalMessage error;
    error.Type = "error";
    error.Error = "файл не найден <b>&</b>";
    const Case cases[] = {
        {"register", {"register", "", "", "отчёт.pdf", 1024, {}, "", ""},
         "{\"type\":\"register\",\"file_name\":\"отчёт.pdf\",\"file_size\":1024}\n"},
        {"release", {"release", "", "", "", 0, {}, "", ""}, "{\"type\":\"release\"}\n"},
        {"join", {"join", "abc", "t1", "", 0, {}, "", ""}, "{\"type\":\"join\",\"slug\":\"abc\",\"token\":\"t1\"}\n"},
        {"registered", registered,
         "{\"type\":\"registered\",\"slug\":\"abc\",\"token\":\"t1\",\"ice_servers\":[{\"urls\":[\"stun:stun.example.org:3478\"]},"
         "{\"urls\":[\"turn:a:1\",\"turn:b:2\"],\"username\":\"user\",\"credential\":\"secret\"}]}\n"},
        {"payload embedded compact", offer,
         "{\"type\":\"offer\",\"token\":\"t1\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}}\n"},
        {"html escapes", error, "{\"type\":\"error\",\"error\":\"файл не найден \\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
        {"payload not json left out", {"answer", "", "t", "", 0, {}, "{broken", ""}, "{\"type\":\"answer\",\"token\":\"t\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeSignalMessage(c.m), c.want) << c.name;
}

// jsonQuote returns the text with its surrounding quotes, while toValidUtf8 only repairs bytes and
// adds no quotes or escapes.
TEST(JsonText, EscapesSeparatorsControlsAndInvalidUtf8) {
    // JSON allows these two separators bare, but older JavaScript takes them as line ends inside a
    // string literal, so they are escaped.
    EXPECT_EQ(jsonQuote("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\"");
    EXPECT_EQ(jsonQuote(std::string("x\x01y\n\"\\", 6)), "\"x\\u0001y\\n\\\"\\\\\"");
    // Two bad bytes give two replacement characters: the count follows the bytes, not the run.
    EXPECT_EQ(jsonQuote("bad\xff\xfe!"), "\"bad\\ufffd\\ufffd!\"");
    // 0xD0 opens a two-byte character whose second byte is missing at the end of the text.
    EXPECT_EQ(jsonQuote("trunc\xd0"), "\"trunc\\ufffd\"");
    EXPECT_EQ(jsonQuote("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");  // an encoded surrogate is not UTF-8
    EXPECT_EQ(jsonQuote("😀ё"), "\"😀ё\"");
    // 0xC3 wants a continuation byte and "(" is none, so only 0xC3 is replaced and "(" survives.
    EXPECT_EQ(toValidUtf8("a\xc3(b"), "a\xEF\xBF\xBD(b");
}

// Fills each field once; the unknown key "extra" must be passed over without an error.
TEST(SignalMessageDecode, Fields) {
    auto m = decodeSignalMessage(
        R"({"type":"joined","slug":"s","token":"t","file_name":"a.bin","file_size":9007199254740993,)"
        R"("ice_servers":[{"urls":["stun:x"],"username":"u","credential":"c"}],"payload":{"a":[1,2]},"error":"e","extra":5})");
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m->Type, "joined");
    EXPECT_EQ(m->Slug, "s");
    EXPECT_EQ(m->Token, "t");
    EXPECT_EQ(m->FileName, "a.bin");
    // This is 2^53 + 1, which a double cannot hold. A size that went through a double would come
    // back as 9007199254740992.
    EXPECT_EQ(m->FileSize, 9007199254740993LL);
    ASSERT_EQ(m->IceServers.size(), 1u);
    EXPECT_EQ(m->IceServers[0].URLs, std::vector<std::string>{"stun:x"});
    EXPECT_EQ(m->IceServers[0].Username, "u");
    EXPECT_EQ(m->IceServers[0].Credential, "c");
    EXPECT_EQ(m->Payload, R"({"a":[1,2]})");
    EXPECT_EQ(m->Error, "e");
}

// The rules for keys and types: an exact key beats other letter cases, the last of several case
// variants wins, null counts as absent, and a value of the wrong type fails the whole message.
TEST(SignalMessageDecode, KeysNullsAndTypes) {
    struct Case {
        const char* input;
        bool ok;
        std::string type, token, payload;
        std::int64_t size;
    };
    // A payload may be any JSON value and keeps its own text: the string "text" stays in quotes,
    // and 0 gives "0", not an empty payload. The size 18446744073709551615 is 2^64 - 1, above the
    // signed 64-bit maximum, so it is refused and not wrapped round.
    const Case cases[] = {
        {R"({"TYPE":"peer_joined","Token":"x"})", true, "peer_joined", "x", "", 0},
        {R"({"Type":"wrong","type":"peer_joined"})", true, "peer_joined", "", "", 0},  // exact key wins
        {R"({"type":"a","token":null,"payload":null,"file_size":null,"ice_servers":null})", true, "a", "", "", 0},
        {R"({"type":"a","payload":"text"})", true, "a", "", "\"text\"", 0},
        {R"({"type":"a","payload":0})", true, "a", "", "0", 0},
        {R"({"type":"a","Payload":[1],"payload":{ "x" : 1E400 }})", true, "a", "", R"({"x":1E400})", 0},
        {R"({"type":"a","PAYLOAD":[1],"Payload":[2]})", true, "a", "", "[2]", 0},
        {R"({})", true, "", "", "", 0},
        {R"({"type":"registered","file_size":"1024"})", false, "", "", "", 0},
        {R"({"type":"a","token":5})", false, "", "", "", 0},
        {R"({"type":"a","file_size":1.5})", false, "", "", "", 0},
        {R"({"type":"a","file_size":18446744073709551615})", false, "", "", "", 0},
        {R"({"type":"a","ice_servers":{}})", false, "", "", "", 0},
        {R"({"type":"a","ice_servers":[{"urls":"stun:x"}]})", false, "", "", "", 0},
        {R"({"type":"a","ice_servers":[5]})", false, "", "", "", 0},
        {R"({"type":"a","token":"x","TOKEN":7})", false, "", "", "", 0},  // a wrongly typed case variant still fails
        {R"([{"type":"a"}])", false, "", "", "", 0},
        {R"("register")", false, "", "", "", 0},
        {R"({"type":"a"} trailing)", false, "", "", "", 0},
        {"not json", false, "", "", "", 0},
        {"", false, "", "", "", 0},
    };
    for (const auto& c : cases) {
        auto m = decodeSignalMessage(c.input);
        ASSERT_EQ(m.ok(), c.ok) << c.input;
        // A failed result holds no message to look into.
        if (!c.ok) continue;
        EXPECT_EQ(m->Type, c.type) << c.input;
        EXPECT_EQ(m->Token, c.token) << c.input;
        EXPECT_EQ(m->Payload, c.payload) << c.input;
        EXPECT_EQ(m->FileSize, c.size) << c.input;
    }
}

// The parsed value of such a number is an infinity (or NaN, for a zero with a huge exponent),
// which has no JSON form: the payload must keep the characters, or the offer is lost on the way.
TEST(SignalMessagePayload, NumbersBeyondTheDoubleRangeKeepTheirText) {
    // 1e400 is above the largest double, about 1.8e308, 1.5e-400 is below the smallest, and the
    // last one has more digits than a 64-bit integer can hold.
    for (const std::string number : {"1e400", "-1e400", "0e844", "-0.0E+999", "1.5e-400", "123456789012345678901234567890"}) {
        // Written without spaces, so that compacting changes nothing and the payload can be
        // compared byte for byte.
        const std::string payload = R"({"type":"offer","sdp":"v=0\r\n","x":[)" + number + "]}";
        const std::string wire = R"({"type":"offer","token":"t","payload":)" + payload + "}\n";
        auto m = decodeSignalMessage(wire);
        ASSERT_TRUE(m.ok()) << number;
        EXPECT_EQ(m->Payload, payload);
        auto offer = decodeSessionDescription(m->Payload);
        ASSERT_TRUE(offer.ok()) << number << ": " << offer.error().text;
        EXPECT_EQ(offer->sdp, "v=0\r\n");
        EXPECT_EQ(encodeSignalMessage(*m), wire);  // relayed as it came

        // A value that holds the number as a double still serialises to valid JSON.
        auto v = parseJson(number);
        ASSERT_TRUE(v.ok()) << number;
        EXPECT_TRUE(parseJson(toJsonText(*v)).ok()) << number << " -> " << toJsonText(*v);
    }
    // Zero stays zero whatever the exponent. Multiplying 0 by an overflowed power of ten would
    // give NaN instead.
    for (const char* zero : {"0e844", "-0.0E+999"}) {
        auto v = parseJson(zero);
        // Both conditions must hold before get_double(), which may only be called on a value of
        // kind double.
        ASSERT_TRUE(v.ok() && v->is_double()) << zero;
        EXPECT_EQ(v->get_double(), 0.0) << zero;  // not NaN
    }
}

TEST(SignalMessageDecode, InvalidUtf8IsRepairedAndRoundTrips) {
    auto m = decodeSignalMessage("{\"type\":\"registered\",\"file_name\":\"a\xff.txt\"}\n");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->FileName, "a\xEF\xBF\xBD.txt");
    // Filled by position; "<&>" in the payload and the Cyrillic file name are what the round trip
    // puts at risk.
    SignalMessage in{"offer", "s", "t", "имя", 7, {{{"stun:x"}, "", ""}}, R"({"sdp":"<&>"})", ""};
    auto out = decodeSignalMessage(encodeSignalMessage(in));
    ASSERT_TRUE(out.ok());
    // The encoder escapes markup inside the payload as well, and decoding keeps the payload's
    // text. The escapes therefore remain, and a JSON reader still sees "<&>".
    EXPECT_EQ(out->Payload, R"({"sdp":"\u003c\u0026\u003e"})");
    EXPECT_EQ(out->FileName, "имя");
    EXPECT_EQ(out->FileSize, 7);
    EXPECT_EQ(out->IceServers[0].URLs[0], "stun:x");
}

// The type is matched in any letter case and handed on in lower case, so "ANSWER" becomes
// "answer". It must be one of the known words as a whole: "answers" fails. The rollback row passes
// without an sdp.
TEST(SessionDescriptionPayload, Forms) {
    EXPECT_EQ(encodeSessionDescription({"offer", "v=0\r\n"}), R"({"type":"offer","sdp":"v=0\r\n"})");
    struct Case {
        const char* input;
        bool ok;
        const char* type;
    };
    const Case cases[] = {
        {R"({"type":"ANSWER","sdp":"x"})", true, "answer"},
        {R"({"type":"Offer","sdp":"x"})", true, "offer"},
        {R"({"type":"pranswer","sdp":"x"})", true, "pranswer"},
        {R"({"type":"rollback"})", true, "rollback"},
        {R"({"TYPE":"answer","SDP":"x"})", true, "answer"},
        {R"({"type":"answers","sdp":"x"})", false, ""},
        {R"({"type":"","sdp":"x"})", false, ""},
        {R"({"sdp":"x"})", false, ""},
        {R"({"type":1,"sdp":"x"})", false, ""},
        {R"({"type":"answer","sdp":1})", false, ""},
        {R"("answer")", false, ""},
    };
    for (const auto& c : cases) {
        auto d = decodeSessionDescription(c.input);
        ASSERT_EQ(d.ok(), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(d->type, c.type) << c.input;
        }
    }
    auto d = decodeSessionDescription(R"({"type":"answer","sdp":"v=0\r\na=x\r\n"})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->sdp, "v=0\r\na=x\r\n");
}

// Encoding writes all four keys, with usernameFragment as null; decoding accepts a fragment but
// has no field for it that is checked here.
TEST(IceCandidatePayload, Forms) {
    EXPECT_EQ(encodeIceCandidate({"candidate:1 1 udp 2 127.0.0.1 5000 typ host", "0", 0}),
              R"({"candidate":"candidate:1 1 udp 2 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
    EXPECT_EQ(encodeIceCandidate({"candidate:", "", 0}),
              R"({"candidate":"candidate:","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
    struct Case {
        const char* input;
        bool ok;
        const char* mid;
        int index;
    };
    // Only "candidate" is required, and null does not satisfy it. A missing or null sdpMid gives
    // "" and a missing or null index gives 0. The index must fit 16 unsigned bits: 65535 passes,
    // 65536 and -1 fail.
    const Case cases[] = {
        {R"({"candidate":"candidate:x","sdpMid":"1","sdpMLineIndex":3,"usernameFragment":"u"})", true, "1", 3},
        {R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true, "", 0},
        {R"({"candidate":"candidate:x"})", true, "", 0},
        {R"({"candidate":"candidate:x","sdpMLineIndex":65535})", true, "", 65535},
        {R"({"candidate":"candidate:x","sdpMLineIndex":65536})", false, "", 0},
        {R"({"candidate":"candidate:x","sdpMLineIndex":-1})", false, "", 0},
        {R"({"candidate":"candidate:x","sdpMLineIndex":"0"})", false, "", 0},
        {R"({"candidate":"candidate:x","sdpMid":0})", false, "", 0},
        {R"({"sdpMid":"0"})", false, "", 0},
        {R"({"candidate":null})", false, "", 0},
        {R"([])", false, "", 0},
    };
    for (const auto& c : cases) {
        auto r = decodeIceCandidate(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        if (!c.ok) continue;
        EXPECT_EQ(r->candidate, "candidate:x");
        EXPECT_EQ(r->sdpMid, c.mid) << c.input;
        EXPECT_EQ(r->sdpMLineIndex, c.index) << c.input;
    }
}

TEST(IceServers, ConvertedForTheStack) {
    auto servers = toRtcIceServers({{{"stun:a", "stun:b"}, "", ""}, {{"turn:t"}, "u", "p"}, {{}, "x", "y"}, {{""}, "", ""}});
    // Four go in and two come out: the third has an empty list and the fourth only an empty
    // string. The order of the others is kept.
    ASSERT_EQ(servers.size(), 2u);  // entries without any URL are dropped
    EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));
    EXPECT_EQ(servers[1].urls, std::vector<std::string>{"turn:t"});
    EXPECT_EQ(servers[1].username, "u");
    EXPECT_EQ(servers[1].credential, "p");
}

}  // namespace
}  // namespace oskelo
