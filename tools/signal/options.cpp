/*
 * Turns the command line into a ServerOptions, a request for help or an error message.
 * parseServerOptions walks the arguments once, checks each value before storing it, and returns at
 * the first problem. Whether the TURN options fit together is decided by turnAuthProblem after the
 * walk, so their order does not matter. The outcome field tells the caller which part of the
 * result to use.
 */
#include "signal/options.h"

#include <charconv>

namespace oskelo::signal {

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A scheme with nothing after it is refused: "stun:" has just the scheme's own length, so the size
// test fails, while "stun:h" passes.
bool knownIceScheme(const std::string& url) {
    for (const char* scheme : {"stun:", "stuns:", "turn:", "turns:"})
        if (url.rfind(scheme, 0) == 0 && url.size() > std::string(scheme).size()) return true;
    return false;
}

// -ice-user, -ice-credential and -turn-secret: the TURN credentials handed out with -ice.
bool isTurnAuthOption(const std::string& name) {
    return name == "ice-user" || name == "ice-credential" || name == "turn-secret";
}

// Any name but the first two lands in secret, so call this only for names that isTurnAuthOption
// accepts.
void setTurnAuthOption(TurnAuth& auth, const std::string& name, const std::string& value) {
    (name == "ice-user" ? auth.user : name == "ice-credential" ? auth.credential : auth.secret) = value;
}

// Empty when the TURN credential options go together.
std::string turnAuthProblem(const TurnAuth& auth) {
    if (!auth.secret.empty() && (!auth.user.empty() || !auth.credential.empty()))
        return "-turn-secret makes its own credentials: give it without -ice-user and -ice-credential";
    if (auth.user.empty() != auth.credential.empty()) return "-ice-user and -ice-credential go together";
    return {};
}

}  // namespace

OptionsParse parseServerOptions(const std::vector<std::string>& args) {
    OptionsParse out;
    auto invalid = [&](std::string msg) {
        out.outcome = OptionsParse::Outcome::Invalid;
        out.message = std::move(msg);
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so the value may hold more of them: "-turn-secret=a=b" gives
        // the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            out.outcome = OptionsParse::Outcome::Help;
            return out;
        }
        if (name != "listen" && name != "ice" && name != "max-shares" && !isTurnAuthOption(name))
            return invalid("flag provided but not defined: -" + name);
        if (!hasValue) {
            if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, even with a leading dash; ++i
            // keeps the loop from reading it again as an option.
            value = args[++i];
        }
        if (isTurnAuthOption(name)) {
            // In TurnAuth an empty string means "not given", so turnAuthProblem could not tell an
            // empty value from a missing option.
            if (value.empty()) return invalid("invalid value \"\" for -" + name + ": empty");
            setTurnAuthOption(out.options.turnAuth, name, value);
        } else if (name == "listen") {
            if (value.rfind(':') == std::string::npos) return invalid("invalid value \"" + value + "\" for -listen: expected host:port");
            out.options.listen = value;
        } else if (name == "max-shares") {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character that is no digit, so "12x" leaves end short
            // of the value's end; a number too large for size_t sets ec.
            if (ec != std::errc() || end != value.data() + value.size() || n == 0)
                return invalid("invalid value \"" + value + "\" for -max-shares: expected a whole number above 0");
            out.options.maxShares = n;
        } else {
            std::size_t start = 0;
            // The <= lets a list end in a comma: for "stun:h," the second round starts at 7, the
            // value's length, finds an empty piece, skips it and stops.
            while (start <= value.size()) {
                auto comma = value.find(',', start);
                std::string url = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!url.empty()) {
                    if (!knownIceScheme(url))
                        return invalid("invalid value \"" + url + "\" for -ice: expected a stun:, stuns:, turn: or turns: URL");
                    out.options.iceServers.push_back(IceServerDTO{{url}, "", ""});
                }
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    if (auto problem = turnAuthProblem(out.options.turnAuth); !problem.empty()) return invalid(problem);
    return out;
}

// The 12 hours are written out here, unlike the two defaults: a change of kTurnCredentialLife
// needs one in this text too.
std::string serverUsage(const std::string& programName) {
    return "Usage of " + programName + ":\n"
           "  -listen string\n"
           "    \taddress host:port of the WebSocket endpoint /ws and the receive pages (port 0 picks a free port)\n"
           "    \t(default \"" + std::string(kDefaultListen) + "\")\n"
           "  -ice value\n"
           "    \tSTUN or TURN server URL handed to both sides of a transfer (repeatable, or a comma-separated list)\n"
           "  -ice-user string\n"
           "    \tuser name for every turn: and turns: URL given with -ice (with -ice-credential)\n"
           "  -ice-credential string\n"
           "    \tpassword for every turn: and turns: URL given with -ice (with -ice-user)\n"
           "  -turn-secret string\n"
           "    \tsecret shared with the TURN server: every connection gets its own credentials, valid for 12 hours\n"
           "  -max-shares int\n"
           "    \tmost files one connection may share; a connection past it gets an \"error\" and is closed\n"
           "    \t(default " + std::to_string(kDefaultMaxShares) + ")\n";
}

}  // namespace oskelo::signal
