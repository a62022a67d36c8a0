// Signaling messages: whatever decodes encodes to valid JSON that decodes to the same message,
// and any message built from arbitrary fields encodes to JSON that decodes to its repaired
// fields; the WebRTC payload forms round trip too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "core/signal_message.h"
#include "fuzz_check.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

// Order counts here: servers, and the URLs within each, are compared position by position, so a
// reordered list is a difference. The size check comes first because the loop indexes both lists
// with one counter.
bool sameServers(const std::vector<IceServerDTO>& a, const std::vector<IceServerDTO>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].URLs != b[i].URLs || a[i].Username != b[i].Username || a[i].Credential != b[i].Credential)
            return false;
    return true;
}

// The payload text that decoding the encoded message gives: the compact form of the compact form
// (the first turns invalid bytes into escapes, the second those into characters); none when the
// text is no JSON, and none for null.
std::string expectedPayload(const std::string& payload) {
    // An empty payload stands for no payload, so it is answered before the JSON parser sees it.
    // For example, { "a" : 1 } gives {"a":1}, while null and text that is no JSON both give the
    // empty string.
    if (payload.empty()) return "";
    auto once = compactJsonText(payload);
    if (!once) return "";
    auto twice = compactJsonText(*once);
    // The second pass reads what the first one wrote, so a failure here cannot be blamed on the
    // input and aborts.
    FUZZ_CHECK(twice.ok(), "compact form does not parse: %s", shown(*once).c_str());
    return *twice == "null" ? "" : *twice;
}

// Checks the framing of one encoded message, then decodes it with its line feed still attached.
SignalMessage encodedAndDecoded(const SignalMessage& m) {
    const std::string wire = encodeSignalMessage(m);
    // The empty test must come first: back() needs a character, and the size() - 1 below would
    // wrap around on an empty string.
    FUZZ_CHECK(!wire.empty() && wire.back() == '\n', "no line feed after %s", shown(wire).c_str());
    // Without the closing line feed, any line feed found next lies inside the JSON and would split
    // the message in two.
    const std::string_view json(wire.data(), wire.size() - 1);
    FUZZ_CHECK(json.find('\n') == std::string_view::npos, "line feed inside %s", shown(wire).c_str());
    FUZZ_CHECK(toValidUtf8(json) == json, "invalid UTF-8 in %s", shown(wire).c_str());
    auto back = decodeSignalMessage(wire);
    FUZZ_CHECK(back.ok(), "encoded message does not decode: %s", shown(wire).c_str());
    return *back;
}

// The payload is passed separately because want.Payload still holds the text before encoding; it
// is not read here.
void checkFields(const SignalMessage& got, const SignalMessage& want, const std::string& wantPayload) {
    FUZZ_CHECK(got.Type == want.Type && got.Slug == want.Slug && got.Token == want.Token &&
                   got.FileName == want.FileName && got.FileSize == want.FileSize && got.Error == want.Error,
               "fields changed: type %s token %s", shown(got.Type).c_str(), shown(got.Token).c_str());
    FUZZ_CHECK(sameServers(got.IceServers, want.IceServers), "ICE servers changed");
    FUZZ_CHECK(got.Payload == wantPayload, "payload %s became %s", shown(wantPayload).c_str(),
               shown(got.Payload).c_str());
}

// The same bytes are tried in all three forms. Input that a decoder refuses is no failure; only
// what decodes has to survive the round trip.
void decodedRoundTrips(std::string_view input) {
    if (auto m = decodeSignalMessage(input)) {
        const SignalMessage again = encodedAndDecoded(*m);
        checkFields(again, *m, expectedPayload(m->Payload));
    }
    if (auto d = decodeSessionDescription(input)) {
        auto back = decodeSessionDescription(encodeSessionDescription(*d));
        FUZZ_CHECK(back.ok() && back->type == d->type && back->sdp == d->sdp, "description changed: %s",
                   shown(input).c_str());
    }
    if (auto c = decodeIceCandidate(input)) {
        auto back = decodeIceCandidate(encodeIceCandidate(*c));
        FUZZ_CHECK(back.ok() && back->candidate == c->candidate && back->sdpMid == c->sdpMid &&
                       back->sdpMLineIndex == c->sdpMLineIndex,
                   "candidate changed: %s", shown(input).c_str());
    }
}

void builtRoundTrips(const std::uint8_t* data, std::size_t size) {
    // Strings are taken from the front of the data and integers from its end, so reordering these
    // calls changes what a saved input means. Once the data runs out, strings are empty and
    // integers take their lowest value: empty input gives FileSize -2^63 and no servers.
    FuzzedDataProvider in(data, size);
    SignalMessage m;
    m.Type = in.ConsumeRandomLengthString(64);
    m.Slug = in.ConsumeRandomLengthString(64);
    m.Token = in.ConsumeRandomLengthString(64);
    m.FileName = in.ConsumeRandomLengthString(256);
    m.FileSize = in.ConsumeIntegral<std::int64_t>();
    const int servers = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < servers; ++i) {
        IceServerDTO s;
        const int urls = in.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < urls; ++k) s.URLs.push_back(in.ConsumeRandomLengthString(64));
        s.Username = in.ConsumeRandomLengthString(32);
        s.Credential = in.ConsumeRandomLengthString(32);
        m.IceServers.push_back(std::move(s));
    }
    m.Error = in.ConsumeRandomLengthString(64);
    // Has to stay the last read, since it leaves nothing for a later one.
    m.Payload = in.ConsumeRemainingBytesAsString();

    // Only text is repaired in the expected copy; FileSize must come back exactly, negative values
    // included.
    SignalMessage want = m;
    for (std::string* s : {&want.Type, &want.Slug, &want.Token, &want.FileName, &want.Error}) *s = toValidUtf8(*s);
    for (auto& s : want.IceServers) {
        for (auto& u : s.URLs) u = toValidUtf8(u);
        s.Username = toValidUtf8(s.Username);
        s.Credential = toValidUtf8(s.Credential);
    }
    checkFields(encodedAndDecoded(m), want, expectedPayload(m.Payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodedRoundTrips(oskelo::fuzz::asText(data, size));
    builtRoundTrips(data, size);
    return 0;
}
