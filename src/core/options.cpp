/*
 * Turns the command line into an Options value, or into a help or error text with an exit code.
 * One table of names, usage texts and member pointers drives both the parsing and the usage
 * listing, so a new row serves both. parseCommandLine hands the arguments to parseOptions, which
 * does no printing, and then prints or stores according to the outcome.
 */
#include "core/options.h"

#include <cstdio>
#include <optional>

namespace oskelo {

namespace {

struct OptionDef {
    const char* name;
    const char* usage;
    std::string Options::*field;
};

const OptionDef kOptionDefs[] = {
    {"dir", "Принудительно задать папку раздачи", &Options::dir},
    {"url", "Базовый URL веб-интерфейса", &Options::url},
    {"ws", "URL сигнального сервера WebSocket", &Options::ws},
};

const OptionDef* findDef(const std::string& name) {
    for (const auto& d : kOptionDefs)
        if (name == d.name) return &d;
    return nullptr;
}

}  // namespace

OptionsParse parseOptions(const std::vector<std::string>& args) {
    OptionsParse r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "-" alone and anything not starting with a dash is not an option: stop here.
        if (a.size() < 2 || a[0] != '-') break;
        std::size_t start = (a[1] == '-') ? 2 : 1;
        if (start == 2 && a.size() == 2) break;  // "--" ends the options
        std::string body = a.substr(start);
        // Refuses a third dash or a missing name: "---dir" leaves "-dir" here, and "-=x" leaves
        // "=x".
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            r.outcome = OptionsParse::Outcome::Invalid;
            r.message = "неверный синтаксис флага: " + a;
            return r;
        }
        std::optional<std::string> value;
        // Splits at the first '=' only, so "-url=a=b" gives "a=b"; "-dir=" gives an empty value,
        // which still counts as given.
        if (auto eq = body.find('='); eq != std::string::npos) {
            value = body.substr(eq + 1);
            body.resize(eq);
        }
        if (body == "h" || body == "help") {
            r.outcome = OptionsParse::Outcome::Help;
            return r;
        }
        const OptionDef* def = findDef(body);
        if (!def) {
            r.outcome = OptionsParse::Outcome::Invalid;
            r.message = "флаг не определён: -" + body;
            return r;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                r.outcome = OptionsParse::Outcome::Invalid;
                r.message = "флагу нужно значение: -" + body;
                return r;
            }
            // Takes the next argument whatever it looks like: "-dir -url" stores "-url" as the
            // folder. Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        }
        // A repeated option overwrites the earlier value.
        r.options.*(def->field) = *value;
    }
    return r;
}

std::string optionsUsage(const std::string& programName) {
    // Default-constructed, so the listing shows the initial values that parsing starts from.
    Options defaults;
    std::string s = "Использование " + programName + ":\n";
    for (const auto& d : kOptionDefs) {
        s += "  -";
        s += d.name;
        s += " string\n    \t";
        s += d.usage;
        const std::string& def = defaults.*(d.field);
        if (!def.empty()) s += " (по умолчанию \"" + def + "\")";
        s += "\n";
    }
    return s;
}

// Returns -1 when the program should go on, otherwise the exit code; out is changed only with -1.
int parseCommandLine(int argc, char** argv, Options& out) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string prog = argc > 0 && argv[0] ? argv[0] : "oskelo-agent";
    OptionsParse p = parseOptions(args);
    switch (p.outcome) {
        case OptionsParse::Outcome::Run:
            out = std::move(p.options);
            return -1;
        case OptionsParse::Outcome::Help:
            std::fputs(optionsUsage(prog).c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case OptionsParse::Outcome::Invalid:
            std::fprintf(stderr, "%s\n", p.message.c_str());
            std::fputs(optionsUsage(prog).c_str(), stderr);
            return 2;
    }
    return 2;
}

}  // namespace oskelo
