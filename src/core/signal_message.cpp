#include "core/signal_message.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/ascii_case.h"
#include "core/json_text.h"

namespace oskelo {

namespace json = boost::json;

namespace {

// Reading follows one rule for every named key: the exact key wins, otherwise a key that differs only
// in letter case; a null value leaves the field empty; any other value of the wrong JSON type fails.

// Every key of `o` that names `key` in some letter case must hold a value of an acceptable kind.
template <class Accept>
bool allVariantsAccepted(const json::object& o, std::string_view key, Accept accept) {
    for (const auto& kv : o) {
        if (!keyMatches(std::string_view(kv.key().data(), kv.key().size()), key)) continue;
        if (!kv.value().is_null() && !accept(kv.value())) return false;
    }
    return true;
}

// One JSON text that has to be an object; `notAnObject` is the error for any other value.
Result<json::object> parseObject(std::string_view text, const char* notAnObject) {
    auto parsed = parseJson(text);
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return Error(notAnObject);
    return std::move(parsed->get_object());
}

Error wrongType(std::string_view key, std::string_view want) {
    return Error("json: cannot read \"" + std::string(key) + "\": expected " + std::string(want));
}

Status readString(const json::object& o, std::string_view key, std::string& out) {
    if (!allVariantsAccepted(o, key, [](const json::value& v) { return v.is_string(); }))
        return wrongType(key, "a string");
    if (const auto* v = findKey(o, key); v && v->is_string()) {
        const auto& s = v->get_string();
        out = toValidUtf8(std::string_view(s.data(), s.size()));
    }
    return {};
}

// An integer that fits the signed 64-bit range; a fraction or an exponent form is not one.
bool fitsInt64(const json::value& v) {
    if (v.is_int64()) return true;
    return v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Status readInt64(const json::object& o, std::string_view key, std::int64_t& out) {
    if (!allVariantsAccepted(o, key, fitsInt64)) return wrongType(key, "a 64-bit integer");
    if (const auto* v = findKey(o, key); v && !v->is_null())
        out = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_uint64());
    return {};
}

bool isStringArray(const json::value& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v.get_array())
        if (!e.is_string() && !e.is_null()) return false;
    return true;
}

Result<IceServerDTO> readIceServer(const json::value& v) {
    IceServerDTO dto;
    if (v.is_null()) return dto;
    if (!v.is_object()) return wrongType("ice_servers", "an array of objects");
    const auto& o = v.get_object();
    if (!allVariantsAccepted(o, "urls", isStringArray)) return wrongType("urls", "an array of strings");
    if (const auto* u = findKey(o, "urls"); u && u->is_array()) {
        for (const auto& e : u->get_array()) {
            if (e.is_string()) {
                dto.URLs.push_back(toValidUtf8(std::string_view(e.get_string().data(), e.get_string().size())));
            } else {
                dto.URLs.emplace_back();  // a null element reads as an empty string
            }
        }
    }
    if (auto st = readString(o, "username", dto.Username); !st) return st.error();
    if (auto st = readString(o, "credential", dto.Credential); !st) return st.error();
    return dto;
}

json::value iceServerValue(const IceServerDTO& dto) {
    json::object o;
    json::array urls;
    for (const auto& u : dto.URLs) urls.emplace_back(u);
    o["urls"] = std::move(urls);
    if (!dto.Username.empty()) o["username"] = dto.Username;
    if (!dto.Credential.empty()) o["credential"] = dto.Credential;
    return o;
}

}  // namespace

std::string encodeSignalMessage(const SignalMessage& m) {
    json::object o;
    o["type"] = m.Type;
    if (!m.Slug.empty()) o["slug"] = m.Slug;
    if (!m.Token.empty()) o["token"] = m.Token;
    if (!m.FileName.empty()) o["file_name"] = m.FileName;
    if (m.FileSize != 0) o["file_size"] = m.FileSize;
    if (!m.IceServers.empty()) {
        json::array a;
        for (const auto& s : m.IceServers) a.push_back(iceServerValue(s));
        o["ice_servers"] = std::move(a);
    }
    std::string out = toJsonText(o);
    out.pop_back();  // the closing brace: payload and error follow
    if (!m.Payload.empty()) {
        // The payload is embedded as a value, its numbers as written; text that is not JSON
        // cannot be, and is left out.
        if (auto p = compactJsonText(m.Payload)) {
            out += ",\"payload\":";
            out += *p;
        }
    }
    if (!m.Error.empty()) {
        out += ",\"error\":";
        appendJsonString(out, m.Error);
    }
    out += "}\n";
    return out;
}

Result<SignalMessage> decodeSignalMessage(std::string_view text) {
    auto parsed = parseObject(text, "json: a signaling message must be an object");
    if (!parsed) return parsed.error();
    const json::object& o = *parsed;

    SignalMessage m;
    if (auto st = readString(o, "type", m.Type); !st) return st.error();
    if (auto st = readString(o, "slug", m.Slug); !st) return st.error();
    if (auto st = readString(o, "token", m.Token); !st) return st.error();
    if (auto st = readString(o, "file_name", m.FileName); !st) return st.error();
    if (auto st = readInt64(o, "file_size", m.FileSize); !st) return st.error();

    if (!allVariantsAccepted(o, "ice_servers", [](const json::value& v) { return v.is_array(); }))
        return wrongType("ice_servers", "an array");
    if (const auto* v = findKey(o, "ice_servers"); v && v->is_array()) {
        for (const auto& e : v->get_array()) {
            auto dto = readIceServer(e);
            if (!dto) return dto.error();
            m.IceServers.push_back(std::move(*dto));
        }
    }
    // Every variant of a named key is still checked for its type, as with any other field.
    for (const auto& kv : o) {
        if (!keyMatches(std::string_view(kv.key().data(), kv.key().size()), "ice_servers")) continue;
        if (!kv.value().is_array()) continue;
        for (const auto& e : kv.value().get_array())
            if (auto dto = readIceServer(e); !dto) return dto.error();
    }

    // The payload is taken from the text, not the parsed value, so that a number beyond the double
    // range keeps its characters.
    auto payload = memberJsonText(text, "payload");
    if (!payload) return payload.error();
    if (*payload != "null") m.Payload = std::move(*payload);
    if (auto st = readString(o, "error", m.Error); !st) return st.error();
    return m;
}

std::string encodeSessionDescription(const rtc::SessionDescription& d) {
    json::object o;
    o["type"] = toLowerAscii(d.type);
    o["sdp"] = d.sdp;
    return toJsonText(o);
}

Result<rtc::SessionDescription> decodeSessionDescription(std::string_view text) {
    auto parsed = parseObject(text, "session description: not an object");
    if (!parsed) return parsed.error();
    const json::object& o = *parsed;
    rtc::SessionDescription d;
    std::string type;
    if (auto st = readString(o, "type", type); !st) return st.error();
    type = toLowerAscii(type);
    if (type != "offer" && type != "pranswer" && type != "answer" && type != "rollback")
        return Error("session description: unknown type \"" + type + "\"");
    d.type = type;
    if (auto st = readString(o, "sdp", d.sdp); !st) return st.error();
    return d;
}

std::string encodeIceCandidate(const rtc::IceCandidateInit& c) {
    json::object o;
    o["candidate"] = c.candidate;
    o["sdpMid"] = c.sdpMid;
    o["sdpMLineIndex"] = c.sdpMLineIndex;
    o["usernameFragment"] = nullptr;
    return toJsonText(o);
}

Result<rtc::IceCandidateInit> decodeIceCandidate(std::string_view text) {
    auto parsed = parseObject(text, "ice candidate: not an object");
    if (!parsed) return parsed.error();
    const json::object& o = *parsed;
    rtc::IceCandidateInit c;
    const auto* cand = findKey(o, "candidate");
    if (!cand || !cand->is_string()) return Error("ice candidate: no candidate text");
    if (auto st = readString(o, "candidate", c.candidate); !st) return st.error();
    if (auto st = readString(o, "sdpMid", c.sdpMid); !st) return st.error();
    std::int64_t index = 0;
    if (auto st = readInt64(o, "sdpMLineIndex", index); !st) return st.error();
    if (index < 0 || index > 65535) return Error("ice candidate: sdpMLineIndex out of range");
    c.sdpMLineIndex = static_cast<int>(index);
    std::string ufrag;
    if (auto st = readString(o, "usernameFragment", ufrag); !st) return st.error();
    return c;
}

std::vector<rtc::IceServer> toRtcIceServers(const std::vector<IceServerDTO>& dtos) {
    std::vector<rtc::IceServer> out;
    for (const auto& d : dtos) {
        rtc::IceServer s;
        for (const auto& u : d.URLs)
            if (!u.empty()) s.urls.push_back(u);
        if (s.urls.empty()) continue;  // an entry without a usable URL would make the stack refuse the whole list
        s.username = d.Username;
        s.credential = d.Credential;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace oskelo
