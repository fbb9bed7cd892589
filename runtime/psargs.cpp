// Secrets on the command line: wiping them from the argument list, masking
// them in echoed text; the exit-status mapping of the command-line programs.
#include "runtime/psargs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 1 when the n bytes of word abbreviate keyword (case ignored) with at
// least minimum characters or the whole keyword.
bool abbreviates(const char* word, size_t n, const char* keyword, u32 minimum)
{
    if (keyword == nullptr || n == 0)
        return false;
    size_t k = std::strlen(keyword);
    if (n > k)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper((unsigned char)word[i]) != std::toupper((unsigned char)keyword[i]))
            return false;
    return n >= minimum || n == k;
}

bool isPrefix(char c, const PsSecretRule* rule)
{
    return c != '\0' && rule->prefixes != nullptr && std::strchr(rule->prefixes, c) != nullptr;
}

// Offset of the secret value within an option token ("-password=x"), or
// npos when the token is not the rule's option.
size_t secretValueAt(const char* token, size_t len, const PsSecretRule* rule)
{
    if (len < 2 || !isPrefix(token[0], rule))
        return std::string::npos;
    const char* eq = static_cast<const char*>(std::memchr(token, '=', len));
    if (eq == nullptr)
        return std::string::npos;
    if (!abbreviates(token + 1, (size_t)(eq - token) - 1, rule->keyword, rule->minimum))
        return std::string::npos;
    return (size_t)(eq - token) + 1;
}

// Tracks the command words seen: state 0 before the command, 1 after a
// matching command (waiting for the subcommand), 2 operands are secret,
// 3 nothing more is secret.
struct CommandState {
    int state = 0;
    u32 operand = 0; // operands seen in state 2
    // Called for each non-option word; true when the word is secret.
    bool word(const char* w, size_t n, const PsSecretRule* rule)
    {
        switch (state) {
        case 0:
            if (rule->command != nullptr && abbreviates(w, n, rule->command, rule->commandMinimum))
                state = rule->subCommand != nullptr ? 1 : 2;
            else
                state = 3;
            return false;
        case 1:
            state = abbreviates(w, n, rule->subCommand, rule->subCommandMinimum) ? 2 : 3;
            return false;
        case 2: {
            u32 at = operand++;
            return at >= rule->shownOperands &&
                   (rule->secretOperands == 0 || at - rule->shownOperands < rule->secretOperands);
        }
        default:
            return false;
        }
    }
};

// One blank-separated token of a line, quotes kept together.
struct Token {
    size_t start, len;
};

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<Token> tokens(const char* line)
{
    std::vector<Token> out;
    size_t i = 0, n = std::strlen(line);
    while (i < n) {
        while (i < n && isSeparator(line[i]))
            ++i;
        if (i >= n)
            break;
        size_t start = i;
        char quote = 0;
        while (i < n) {
            char c = line[i];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (isSeparator(c)) {
                break;
            }
            ++i;
        }
        out.push_back({start, i - start});
    }
    return out;
}

} // namespace

char** psWipeSecretArgs(int argc, char** argv, const PsSecretRule* rule)
{
    if (argc < 0 || argv == nullptr || rule == nullptr)
        return nullptr;
    char** copy = static_cast<char**>(std::calloc((size_t)argc + 1, sizeof(char*)));
    if (copy == nullptr)
        return nullptr;
    for (int i = 0; i < argc; ++i) {
        copy[i] = strdup(argv[i] != nullptr ? argv[i] : "");
        if (copy[i] == nullptr) {
            psFreeArgCopy(copy);
            return nullptr;
        }
    }
    CommandState cmd;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (a == nullptr)
            continue;
        size_t len = std::strlen(a);
        if (isPrefix(a[0], rule)) {
            size_t at = secretValueAt(a, len, rule);
            if (at != std::string::npos)
                std::memset(a + at, 0, len - at);
            continue;
        }
        if (cmd.word(a, len, rule))
            std::memset(a, 0, len);
    }
    return copy;
}

void psFreeArgCopy(char** copy)
{
    if (copy == nullptr)
        return;
    for (char** p = copy; *p != nullptr; ++p)
        std::free(*p);
    std::free(copy);
}

int psMaskSecrets(const char* line, const PsSecretRule* rule, char* out, size_t outSize)
{
    if (line == nullptr)
        line = "";
    std::string result;
    int masked = 0;
    size_t done = 0;
    CommandState cmd;
    for (const Token& t : tokens(line)) {
        const char* tok = line + t.start;
        size_t from = std::string::npos;
        if (rule != nullptr && isPrefix(tok[0], rule))
            from = secretValueAt(tok, t.len, rule);
        else if (rule != nullptr && cmd.word(tok, t.len, rule))
            from = 0;
        if (from == std::string::npos)
            continue;
        result.append(line + done, t.start + from - done);
        result.append(PS_MASK_TEXT);
        done = t.start + t.len;
        ++masked;
    }
    result.append(line + done);
    if (out != nullptr && outSize > 0) {
        size_t n = result.size() < outSize ? result.size() : outSize - 1;
        std::memcpy(out, result.data(), n);
        out[n] = '\0';
    }
    return masked;
}

int psHoldsSecret(const char* line, const PsSecretRule* rule) { return psMaskSecrets(line, rule, nullptr, 0) > 0 ? 1 : 0; }

int psExitStatus(int rc)
{
    if (rc >= 0 && rc <= 255)
        return rc;
    if (rc == -1)
        return 255;
    int low = rc & 0xFF;
    return low != 0 ? low : 255;
}
