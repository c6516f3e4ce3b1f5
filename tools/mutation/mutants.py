#!/usr/bin/env python3
"""Single-point mutants of one C++ source file.

The file is split into tokens (comments, strings and preprocessor lines
kept whole and never touched), and each token or statement that an operator
applies to gives one mutant per replacement:

  relational   <  <=  >  >=  ==  !=  (boundary moved, or the test negated)
  logical      &&  ||  swapped
  arithmetic   + - * / % & | ^ << >>, their compound assignments, ++ and --
  constant     an integer or character literal plus 1 and minus 1,
               true and false swapped
  negation     the condition of an if, while or for negated; a ! dropped
  deletion     an expression statement, break, continue or return; removed
  result       return 0 / -1 / 1 / true / false swapped; ternary arms swapped

Template argument lists, casts, static_assert and declarations of pointers
and references are left alone: a change there either does not compile or
is not an operator of the program. What still fails to compile is reported
by the runner as "invalid" and not counted.

Each mutant has a key that survives edits elsewhere in the file: the
operator, the stripped text of its line (with an ordinal when that text
occurs more than once) and the change. The list of explained equivalent
mutants refers to mutants by that key.

  python3 mutants.py FILE [--header H]...   lists the mutants
"""

import argparse
import hashlib
import re
import sys

PUNCTUATORS = sorted(
    """<<= >>= ... -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: ##
    { } [ ] ( ) ; : ? , . + - * / % & | ^ ! ~ = < > #""".split(),
    key=len, reverse=True)

BUILTIN_TYPES = set("""void bool char short int long unsigned signed float double auto
    size_t ptrdiff_t const volatile constexpr static inline extern struct class
    enum typename __m128i __m128 __m256i""".split())

KEYWORDS = set("""return case default if else while for do switch break continue goto
    sizeof alignof new delete throw operator template typedef using namespace
    static_assert noexcept decltype this nullptr true false""".split())

CASTS = {"static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "template"}


class Token:
    __slots__ = ("kind", "text", "start", "end", "line", "col")

    def __init__(self, kind, text, start, line, col):
        self.kind, self.text, self.start = kind, text, start
        self.end = start + len(text)
        self.line, self.col = line, col

    def __repr__(self):
        return f"{self.kind}:{self.text!r}@{self.line}:{self.col}"


_NUMBER = re.compile(r"(?:\d|\.\d)(?:[eEpP][+-]|[0-9a-zA-Z_.']|)*")
_IDENT = re.compile(r"[A-Za-z_]\w*")


def tokenize(text):
    """Significant tokens of text; comments, whitespace and preprocessor
    lines are dropped (their offsets stay in the others' start/end)."""
    out = []
    i, n = 0, len(text)
    line_starts = [0] + [m.end() for m in re.finditer(r"\n", text)]
    at_line_start = True

    def pos(k):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= k:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1, k - line_starts[lo] + 1

    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                    continue
                if text.startswith("/*", i):
                    j = text.find("*/", i + 2)
                    i = n if j < 0 else j + 2
                    continue
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        line, col = pos(i)
        m = re.compile(r'(?:u8|u|U|L)?"').match(text, i)
        if m and (c == '"' or text[i:m.end() - 1] in ("u8", "u", "U", "L")):
            j = m.end()
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(Token("string", text[i:j + 1], i, line, col))
            i = j + 1
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append(Token("char", text[i:j + 1], i, line, col))
            i = j + 1
            continue
        m = _NUMBER.match(text, i)
        if m and (c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit())):
            out.append(Token("number", m.group(), i, line, col))
            i = m.end()
            continue
        m = _IDENT.match(text, i)
        if m:
            out.append(Token("ident", m.group(), i, line, col))
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                out.append(Token("punct", p, i, line, col))
                i += len(p)
                break
        else:
            out.append(Token("punct", c, i, line, col))
            i += 1
    return out


def type_names(texts):
    """Names that denote types in the given sources: builtin ones, *_t,
    and what typedef, struct, class, enum, using and typename declare."""
    names = set(BUILTIN_TYPES)
    for t in texts:
        names.update(re.findall(r"\b(\w+_t)\b", t))
        names.update(re.findall(r"\b(?:struct|class|enum|typename)\s+(\w+)", t))
        names.update(re.findall(r"\busing\s+(\w+)\s*=", t))
        names.update(re.findall(r"\btypedef\b[^;{]*?\(\s*\*\s*(\w+)\s*\)", t))
        names.update(re.findall(r"\}\s*(\w+)\s*;", t))
        names.update(re.findall(r"\btypedef\b[^;{(]*?\b(\w+)\s*;", t))
    return names


def template_names(tokens):
    """Names declared right after a template parameter list."""
    names = set()
    for i, t in enumerate(tokens):
        if t.text != "template":
            continue
        j = skip_angles(tokens, i + 1)
        depth = 0
        while j < len(tokens):
            x = tokens[j].text
            if x in ("{", ";"):
                break
            if x == "(" and depth == 0 and tokens[j - 1].kind == "ident":
                names.add(tokens[j - 1].text)
                break
            if x in ("struct", "class") and j + 1 < len(tokens):
                names.add(tokens[j + 1].text)
                break
            j += 1
    return names


def skip_angles(tokens, i):
    """Index after the template argument list opening at tokens[i] ('<')."""
    if i >= len(tokens) or tokens[i].text != "<":
        return i
    depth = 0
    paren = 0
    while i < len(tokens):
        x = tokens[i].text
        if x in ("(", "["):
            paren += 1
        elif x in (")", "]"):
            paren -= 1
        elif paren == 0 and x == "<":
            depth += 1
        elif paren == 0 and x == ">":
            depth -= 1
        elif paren == 0 and x == ">>":
            depth -= 2
        if depth <= 0:
            return i + 1
        i += 1
    return i


def matching(tokens, i, open_, close):
    depth = 0
    while i < len(tokens):
        if tokens[i].text == open_:
            depth += 1
        elif tokens[i].text == close:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return i


class Mutant:
    __slots__ = ("op", "start", "end", "orig", "repl", "line", "col", "key", "id")

    def __init__(self, op, start, end, orig, repl, line, col):
        self.op, self.start, self.end = op, start, end
        self.orig, self.repl = orig, repl
        self.line, self.col = line, col
        self.key = ""
        self.id = 0

    def apply(self, text):
        return text[:self.start] + self.repl + text[self.end:]

    def where(self):
        return f"{self.line}:{self.col}"

    def what(self):
        orig = " ".join(self.orig.split())
        repl = " ".join(self.repl.split())
        if len(orig) > 60:
            orig = orig[:57] + "..."
        if len(repl) > 60:
            repl = repl[:57] + "..."
        return f"{orig} -> {repl}"


RELATIONAL = {
    "<": ["<=", ">="], "<=": ["<", ">"], ">": [">=", "<="], ">=": [">", "<"],
    "==": ["!="], "!=": ["=="],
}
LOGICAL = {"&&": ["||"], "||": ["&&"]}
ARITHMETIC = {
    "+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["*"],
    "&": ["|"], "|": ["&"], "^": ["|"], "<<": [">>"], ">>": ["<<"],
    "+=": ["-="], "-=": ["+="], "*=": ["/="], "/=": ["*="], "%=": ["*="],
    "&=": ["|="], "|=": ["&="], "^=": ["|="], "<<=": [">>="], ">>=": ["<<="],
    "++": ["--"], "--": ["++"],
}
RESULT_SWAP = {"0": "-1", "-1": "0", "1": "0", "true": "false", "false": "true"}
# First tokens of statements that declare rather than do.
DECL_START = {"const", "constexpr", "static", "auto", "struct", "class", "using",
              "typedef", "template", "namespace", "enum", "extern", "static_assert",
              "inline", "return", "if", "for", "while", "do", "switch", "case",
              "default", "else", "public", "private", "protected"}


def _is_operand_end(tok, types):
    """Whether tok can end an operand, so that an operator after it is binary."""
    if tok.kind in ("number", "char", "string"):
        return True
    if tok.kind == "ident":
        return tok.text not in KEYWORDS and tok.text not in types or tok.text in ("true", "false", "nullptr", "this")
    return tok.text in (")", "]")


def enumerate_mutants(text, headers=()):
    tokens = tokenize(text)
    types = type_names([text, *headers])
    init_ends = set(_initialiser_braces(tokens, types).values())
    templates = template_names(tokens) | CASTS
    n = len(tokens)

    # Tokens that are never mutated: static_assert(...), template argument
    # lists and the parameter lists of templates.
    frozen = [False] * n
    i = 0
    while i < n:
        t = tokens[i]
        if t.text == "static_assert":
            j = matching(tokens, i + 1, "(", ")")
            for k in range(i, min(j + 1, n)):
                frozen[k] = True
            i = j + 1
            continue
        if t.text in templates and i + 1 < n and tokens[i + 1].text == "<":
            j = skip_angles(tokens, i + 1)
            for k in range(i + 1, j):
                # Integer arguments may change: a different instance.
                frozen[k] = tokens[k].kind != "number"
            i = j
            continue
        i += 1

    mutants = []

    def add(op, a, b, repl):
        """Replace tokens[a..b] (inclusive) by repl."""
        start, end = tokens[a].start, tokens[b].end
        mutants.append(Mutant(op, start, end, text[start:end], repl, tokens[a].line, tokens[a].col))

    # Brace depth inside functions: operators only count in code, not in
    # the initialisers of tables at file scope... which are code too, so
    # every depth is taken; declarators are told apart by the token before.
    for i, t in enumerate(tokens):
        if frozen[i]:
            continue
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < n else None
        if t.kind == "punct":
            binary = prev is not None and (_is_operand_end(prev, types) or i - 1 in init_ends)
            if t.text in RELATIONAL and binary:
                for r in RELATIONAL[t.text]:
                    add("relational", i, i, r)
            elif t.text in LOGICAL:
                for r in LOGICAL[t.text]:
                    add("logical", i, i, r)
            elif t.text in ("++", "--"):
                # Post-increment after an operand, pre-increment before one.
                if binary or (nxt is not None and nxt.kind == "ident"):
                    add("arithmetic", i, i, ARITHMETIC[t.text][0])
            elif t.text in ARITHMETIC and (binary or t.text.endswith("=")):
                if t.text in ("&", "*", "&&") and prev is not None and prev.text in types:
                    continue
                for r in ARITHMETIC[t.text]:
                    add("arithmetic", i, i, r)
            elif t.text == "!" and nxt is not None:
                add("negation", i, i, "")
            elif t.text == "?":
                _ternary(tokens, i, text, mutants)
        elif t.kind == "number" and re.fullmatch(r"(0[xX][0-9a-fA-F]+|\d+)([uUlL]*)", t.text):
            m = re.fullmatch(r"(0[xX][0-9a-fA-F]+|\d+)([uUlL]*)", t.text)
            digits, suffix = m.groups()
            v = int(digits, 0)
            neg = prev is not None and prev.text == "-" and not _is_operand_end(tokens[i - 2], types)
            for d in (1, -1):
                w = v + d
                if w < 0:
                    s = f"({w}{suffix})" if not neg else None
                elif digits[:2].lower() == "0x":
                    s = f"0x{w:X}{suffix}"
                else:
                    s = f"{w}{suffix}"
                if s is not None:
                    add("constant", i, i, s)
        elif t.kind == "char" and len(t.text) == 3 and t.text[1] != "\\":
            v = ord(t.text[1])
            for d in (1, -1):
                w = v + d
                s = chr(w)
                rep = f"'{s}'" if s.isprintable() and s not in "\\'" else str(w)
                add("constant", i, i, rep)
        elif t.text in ("true", "false") and not (prev is not None and prev.text == "return"):
            add("constant", i, i, "false" if t.text == "true" else "true")
        elif t.text in ("if", "while") and nxt is not None and nxt.text == "(":
            j = matching(tokens, i + 1, "(", ")")
            if j < n and j > i + 2 and not _declares(tokens, i + 2, j, types):
                a, b = tokens[i + 2].start, tokens[j - 1].end
                mutants.append(Mutant("negation", a, b, text[a:b], f"!({text[a:b]})",
                                      tokens[i + 2].line, tokens[i + 2].col))
        elif t.text == "for" and nxt is not None and nxt.text == "(":
            j = matching(tokens, i + 1, "(", ")")
            semis = [k for k in range(i + 2, j) if tokens[k].text == ";"]
            if len(semis) == 2 and semis[1] > semis[0] + 1:
                a, b = tokens[semis[0] + 1].start, tokens[semis[1] - 1].end
                mutants.append(Mutant("negation", a, b, text[a:b], f"!({text[a:b]})",
                                      tokens[semis[0] + 1].line, tokens[semis[0] + 1].col))
        elif t.text == "return" and nxt is not None:
            j = i + 1
            while j < n and tokens[j].text != ";":
                j += 1
            value = "".join(x.text for x in tokens[i + 1:j])
            if value in RESULT_SWAP:
                add("result", i + 1, j - 1, RESULT_SWAP[value])

    _statements(tokens, frozen, types, mutants, text)

    # Keys: operator, the line's text (with an ordinal among equal lines),
    # the place of the change within the line, and the change.
    lines = text.split("\n")
    ordinal = {}
    seen = {}
    for ln, s in enumerate(lines, 1):
        k = " ".join(s.split())
        seen[k] = seen.get(k, 0) + 1
        ordinal[ln] = seen[k]
    # One mutant per change: "return 1" -> "return 0" is a constant and a
    # result change at once, and "(-1)" is "-1".
    unique = {}
    for m in mutants:
        k = (m.start, m.end, m.repl.strip("()"))
        if k not in unique or m.op == "result":
            unique[k] = m
    mutants = list(unique.values())
    mutants.sort(key=lambda m: (m.start, m.end, m.op, m.repl))
    for idx, m in enumerate(mutants, 1):
        line_text = " ".join(lines[m.line - 1].split())
        line_start = text.rfind("\n", 0, m.start) + 1
        offset = len(" ".join(text[line_start:m.start].split()))
        raw = f"{m.op}|{line_text}#{ordinal[m.line]}|{offset}|{m.orig}|{m.repl}"
        m.key = hashlib.sha1(raw.encode()).hexdigest()[:12]
        m.id = idx
    return mutants


def _declares(tokens, a, b, types):
    """if (T x = ...) and similar: a declaration in a condition."""
    return tokens[a].text in types or tokens[a].text in ("const", "auto")


def _ternary(tokens, q, text, mutants):
    """cond ? x : y  ->  cond ? y : x, for arms without nested ternaries."""
    n = len(tokens)
    depth = 0
    colon = None
    j = q + 1
    while j < n:
        x = tokens[j].text
        if x in ("(", "[", "{"):
            depth += 1
        elif x in (")", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and x == "?":
            return
        elif depth == 0 and x == ":" and colon is None:
            colon = j
        elif depth == 0 and x in (";", ","):
            break
        j += 1
    if colon is None or colon == q + 1 or colon + 1 >= j:
        return
    arm_a = text[tokens[q + 1].start:tokens[colon - 1].end]
    arm_b = text[tokens[colon + 1].start:tokens[j - 1].end]
    if arm_a == arm_b:
        return
    start, end = tokens[q + 1].start, tokens[j - 1].end
    mutants.append(Mutant("result", start, end, text[start:end], f"{arm_b} : {arm_a}",
                          tokens[q + 1].line, tokens[q + 1].col))


def _statements(tokens, frozen, types, mutants, text):
    """Deletion of whole expression statements, break, continue and return;."""
    n = len(tokens)
    init = _initialiser_braces(tokens, types)
    paren = 0
    start = True  # the next token starts a statement
    i = 0
    while i < n:
        t = tokens[i]
        if t.text in ("(", "[") or i in init:
            paren += 1
        elif t.text in (")", "]") or (t.text == "}" and _closes_init(init, i)):
            paren -= 1
        if paren == 0 and start and not frozen[i] and t.text not in ("{", "}", ";"):
            j = i
            depth = 0
            ok = True
            while j < n:
                x = tokens[j].text
                if x in ("(", "[") or j in init:
                    depth += 1
                elif x in (")", "]") or (x == "}" and _closes_init(init, j)):
                    depth -= 1
                elif x in ("{", "}"):
                    ok = False
                    break
                elif x == ";" and depth == 0:
                    break
                j += 1
            first = t.text
            declares = (first in types or first in DECL_START and first != "return"
                        or (t.kind == "ident" and i + 1 < n and tokens[i + 1].kind == "ident")
                        or (t.kind == "ident" and i + 1 < n and tokens[i + 1].text in ("*", "&")
                            and i + 2 < n and tokens[i + 2].kind == "ident"
                            and i + 3 < n and tokens[i + 3].text in ("=", ";", "[")))
            if first == "return":
                ok = ok and j == i + 1
            elif first in ("break", "continue"):
                pass
            elif declares or first in DECL_START:
                ok = False
            if ok and j < n and j > i:
                a, b = t.start, tokens[j].end
                mutants.append(Mutant("deletion", a, b, text[a:b], ";", t.line, t.col))
        if paren == 0:
            x = t.text
            if x in (";", "{", "}") and i not in init and not _closes_init(init, i):
                start = True
            elif x == "else" or x == "do":
                start = True
            elif x == ")" and _closes_control(tokens, i):
                start = True
            elif x == ":" and _ends_label(tokens, i):
                start = True
            else:
                start = False
        i += 1


def _initialiser_braces(tokens, types):
    """Opening braces of initialisers (T{...}, x{...}, = {...}, lists of
    them), mapped to the index of their closing brace. Any other brace
    opens a block: after ")" (a body), else, do, a statement, a label, a
    namespace, struct or class name, extern "C", or a lambda's "]"."""
    out = {}
    stack = []
    for i, t in enumerate(tokens):
        if t.text == "{":
            prev = tokens[i - 1] if i > 0 else None
            before = tokens[i - 2] if i > 1 else None
            in_init = bool(stack) and stack[-1][1]
            block = prev is None or (not in_init and (
                prev.text in (")", "]", "else", "do", ";", "{", "}", ":", "const", "noexcept",
                              "override", "namespace")
                or prev.kind == "string"
                or (prev.kind == "ident" and before is not None
                    and before.text in ("namespace", "struct", "class", "enum", "union"))))
            stack.append((i, not block))
        elif t.text == "}" and stack:
            j, is_init = stack.pop()
            if is_init:
                out[j] = i
    return out


def _closes_init(init, i):
    return i in init.values()  # small tables: a scan is cheap


def _closes_control(tokens, i):
    """Whether the ')' at i closes the head of an if, while or for."""
    depth = 0
    j = i
    while j >= 0:
        x = tokens[j].text
        if x == ")":
            depth += 1
        elif x == "(":
            depth -= 1
            if depth == 0:
                return j > 0 and tokens[j - 1].text in ("if", "while", "for")
        j -= 1
    return False


def _ends_label(tokens, i):
    j = i - 1
    while j >= 0 and tokens[j].text not in (";", "{", "}", ":"):
        if tokens[j].text in ("case", "default", "public", "private", "protected"):
            return True
        j -= 1
    return False


def all_mutants(path, headers=()):
    text = open(path, encoding="utf-8").read()
    hdrs = [open(h, encoding="utf-8").read() for h in headers]
    ms = enumerate_mutants(text, hdrs)
    return text, ms


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source")
    ap.add_argument("--header", action="append", default=[])
    args = ap.parse_args()
    _, ms = all_mutants(args.source, args.header)
    for m in ms:
        print(f"{m.id}\t{m.key}\t{m.where()}\t{m.op}\t{m.what()}")
    counts = {}
    for m in ms:
        counts[m.op] = counts.get(m.op, 0) + 1
    print(f"{len(ms)} mutants: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
