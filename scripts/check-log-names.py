#!/usr/bin/env python3
"""Engine log lines carry the name of the function that writes them, written at the call site:
SKIFFEN_LOG(level, "skiffen::BasicTunnel::CreateVlink", "Link {} refused", id). This check fails,
naming file:line, when a written name is not the qualified name of the function that encloses the
call: its namespaces (anonymous ones left out), its classes and its declared name, as in
"skiffen::os::TapDevLinux::TapDevLinux", "skiffendtls::DTLSWrapper::~DTLSWrapper" or
"skiffen::ControlDispatch::operator ()". A call inside a lambda, or inside any other block of a
function, counts for that function. A call outside any function, or one whose name is not a
string literal, fails too. SKIFFEN_LOG_AS, whose name is given at run time, is not looked at.

The reading is a heuristic over the tokens of each file (comments, literals and preprocessor
lines set aside), not a C++ parser: it follows braces and tells a function's body from a
namespace, a class and an initialiser by what precedes the '{'.

Usage: check-log-names.py [file or folder ...]   (default: src/ of the repository)
"""

import os
import re
import sys

MACRO = "SKIFFEN_LOG"
# Words before a '(' that does not open a parameter list.
NOT_A_NAME = {"decltype", "alignas", "__attribute__", "noexcept", "sizeof", "alignof", "throw",
              "static_assert"}
CLASS_WORDS = {"class", "struct", "union"}
# Words after a parameter list that come before a function's body.
QUALIFIERS = {"const", "volatile", "override", "final", "noexcept", "mutable"}

TOKEN = re.compile(
    r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|(?<=[eEpP])[+-])*)
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<punct>::|->|>>|\S)
  | (?P<newline>\n)
    """,
    re.VERBOSE,
)


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind
        self.text = text
        self.line = line


def tokenize(source):
    """Tokens of a C++ text without comments and preprocessor lines; a string literal is one
    token of kind "string" with its quotes."""
    tokens = []
    line = 1
    line_start = True  # nothing but blanks since the last line break
    in_directive = False
    pos = 0
    while pos < len(source):
        m = TOKEN.match(source, pos)
        if m is None:
            raise ValueError(f"line {line}: cannot read {source[pos:pos + 20]!r}")
        kind = "raw" if m.lastgroup == "delim" else m.lastgroup
        text = m.group(0)
        pos = m.end()
        if kind == "newline":
            line += 1
            line_start = True
            in_directive = False
            continue
        if kind not in ("space", "comment"):
            if line_start and text == "#":
                in_directive = True
            line_start = False
            if not in_directive:
                tokens.append(Token("string" if kind == "raw" else kind, text, line))
        line += text.count("\n")
    return tokens


class Scope:
    """What a brace pair opens, and the name it adds to the qualified names inside it."""
    __slots__ = ("kind", "name", "friend")

    def __init__(self, kind, name=None):
        self.friend = False
        # namespace, class, function; block: a brace inside a function's body; inner: a brace
        # inside a declaration's head (a member's initialiser, a braced default argument) that
        # does not end it; other: an initialiser or an enumeration.
        self.kind = kind
        self.name = name


def strip_template_prefix(head):
    """The head without its leading "template <...>" groups."""
    i = 0
    while i + 1 < len(head) and head[i].text == "template" and head[i + 1].text == "<":
        depth = 0
        i += 1
        while i < len(head):
            depth += angle_step(head[i].text)
            i += 1
            if depth <= 0:
                break
    return head[i:]


def angle_step(text):
    return {"<": 1, ">": -1, ">>": -2}.get(text, 0)


def name_start(head, last):
    """Where the qualified name that ends at head[last] starts: back over "A::", "B<...>::" and
    a destructor's '~'."""
    i = last
    while True:
        if head[i].text in (">", ">>"):  # template arguments, back to their '<'
            depth = 0
            while i > 0:
                depth -= angle_step(head[i].text)
                if depth == 0:
                    break
                i -= 1
            i -= 1
        if i > 0 and head[i - 1].text == "~":
            i -= 1
        if i > 1 and head[i - 1].text == "::" and (head[i - 2].kind == "word" or
                                                   head[i - 2].text in (">", ">>")):
            i -= 2
            continue
        if i > 0 and head[i - 1].text == "::":  # qualified from the global namespace
            i -= 1
        return i


def declarator(head):
    """(index of the '(' that opens the parameter list, index where the declared name starts)
    of the function that `head` declares, or None."""
    paren = 0
    angle = 0
    for i, tok in enumerate(head):
        t = tok.text
        if paren == 0 and angle == 0 and t == "operator":
            # operator(), operator==, operator<, operator bool: the name runs to the next '('.
            j = i + 1
            if j + 1 < len(head) and head[j].text == "(" and head[j + 1].text == ")":
                j += 2
            while j < len(head) and head[j].text != "(":
                j += 1
            return (j, name_start(head, i)) if j < len(head) else None
        if t == "(":
            before = head[i - 1] if i > 0 else None
            if paren == 0 and angle == 0 and before is not None and (
                    before.kind == "word" and before.text not in NOT_A_NAME or
                    before.text in (">", ">>")):
                return i, name_start(head, i - 1)
            paren += 1
        elif t == ")":
            paren -= 1
        elif paren == 0 and t == "<" and i > 0 and head[i - 1].kind == "word":
            angle += 1
        elif paren == 0 and angle > 0:
            angle = max(0, angle + angle_step(t))
    return None


def render(tokens):
    """A name's tokens as one text, without template arguments: "A::B::operator==" for
    "A::B<T>::operator==", "operator bool"."""
    out = ""
    angle = 0
    for i, tok in enumerate(tokens):
        if angle > 0 or tok.text == "<" and i > 0 and tokens[i - 1].kind == "word" and (
                tokens[i - 1].text != "operator"):
            angle = max(0, angle + angle_step(tok.text))
            continue
        if out and (out[-1].isalnum() or out[-1] == "_") and (tok.text[0].isalnum() or
                                                              tok.text[0] == "_"):
            out += " "
        elif tok.text == "(" and i > 0 and tokens[i - 1].text == "operator":
            out += " "  # the call operator's lines say "operator ()"
        out += tok.text
    return out.lstrip(":")


def top_level(head, wanted):
    """Whether `head` holds the token `wanted` outside brackets and not as an operator's name."""
    depth = 0
    for i, tok in enumerate(head):
        if tok.text in ("(", "["):
            depth += 1
        elif tok.text in (")", "]"):
            depth -= 1
        elif depth == 0 and tok.text == wanted and "operator" not in (
                t.text for t in head[max(0, i - 3):i]):  # "operator==", "operator<<="
            return True
    return False


def classify(head):
    """What a '{' at namespace or class scope opens, from the tokens of the declaration that
    precedes it (`head`, since the last ';', '{', '}' or access label)."""
    body = strip_template_prefix(head)
    words = [t.text for t in body]
    if not body or words[0] == "enum" or top_level(body, "="):
        return Scope("other")
    if "namespace" in words[:2]:
        return Scope("namespace", "".join(words[words.index("namespace") + 1:]) or None)
    if words[0] == "extern" and len(body) == 2 and body[1].kind == "string":
        return Scope("namespace")  # extern "C" {
    if bracket_depth(body) > 0:
        return Scope("inner")  # a braced argument: "F(int x = {}", "Make(a, {"
    found = declarator(body)
    angle = 0
    for i, tok in enumerate(body[:found[1] if found else len(body)]):
        angle += angle_step(tok.text)
        if angle == 0 and tok.text in CLASS_WORDS:
            return Scope("class", class_name(body[i + 1:]))
    if found is None:
        return Scope("other")
    paren, start = found
    # In a constructor's initialiser list, a '{' right after a name ("x_{1}", "Base<T>{}") opens
    # a member's initialiser; the body's '{' follows a ')' or '}' that closes the last one.
    if (body[-1].kind == "word" and body[-1].text not in QUALIFIERS or
            body[-1].text in (">", ">>")) and initialiser_list(body, paren):
        return Scope("inner")
    scope = Scope("function", render(body[start:paren]))
    # A friend defined inside its class belongs to the enclosing namespace.
    scope.friend = "friend" in words[:start]
    return scope


def bracket_depth(head):
    depth = 0
    for tok in head:
        if tok.text in ("(", "["):
            depth += 1
        elif tok.text in (")", "]"):
            depth -= 1
    return depth


def class_name(rest):
    """The name in "class ABSL_LOCKABLE Mutex final : public Base" or "struct Outer::Inner {":
    the last name before the base list, past any annotation macros."""
    name = None
    for i, tok in enumerate(rest):
        if tok.text in (":", "<") or tok.text == "final":
            break
        if tok.kind == "word":
            name = name + "::" + tok.text if i > 0 and rest[i - 1].text == "::" else tok.text
    return name


def initialiser_list(body, paren):
    depth = 0
    for tok in body[paren:]:
        if tok.text in ("(", "{"):
            depth += 1
        elif tok.text in (")", "}"):
            depth -= 1
        elif tok.text == ":" and depth == 0:
            return True
    return False


def qualified(scopes, function):
    kinds = ("namespace",) if function.friend else ("namespace", "class")
    parts = [s.name for s in scopes[:scopes.index(function)] if s.kind in kinds and s.name]
    return "::".join(parts + [function.name])


def written_name(tokens, i):
    """The text of the call's second argument (the call's arguments start at tokens[i]) when it
    is one plain string literal, else None."""
    depth = 0
    while i < len(tokens) and not (depth == 0 and tokens[i].text == ","):
        if tokens[i].text in ("(", "[", "{"):
            depth += 1
        elif tokens[i].text in (")", "]", "}"):
            if depth == 0:
                return None
            depth -= 1
        i += 1
    if i + 2 < len(tokens) and tokens[i + 2].text == ",":
        literal = tokens[i + 1]
        if literal.kind == "string" and literal.text.startswith('"'):
            return literal.text[1:-1]
    return None


def call_sites(text):
    """(line, written name or None, enclosing function's qualified name or None) of each log
    call in a C++ text."""
    tokens = tokenize(text)
    scopes = []
    function = None  # the outermost open function body
    head_start = 0  # first token of the declaration being read at namespace or class scope
    sites = []
    for i, tok in enumerate(tokens):
        t = tok.text
        if t == MACRO and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            sites.append((tok.line, written_name(tokens, i + 2),
                          qualified(scopes, function) if function else None))
        inside = function is not None or (scopes and scopes[-1].kind in ("inner", "other"))
        if t == "{":
            if inside:
                scopes.append(Scope("block" if function else scopes[-1].kind))
                continue
            scope = classify(tokens[head_start:i])
            scopes.append(scope)
            if scope.kind == "inner":
                continue
            if scope.kind == "function":
                function = scope
        elif t == "}":
            if not scopes:
                raise ValueError(f"line {tok.line}: '}}' without '{{'")
            closed = scopes.pop()
            if closed is function:
                function = None
            if function is not None or closed.kind == "inner" or (
                    scopes and scopes[-1].kind in ("inner", "other")):
                continue
        elif inside or not (t == ";" or t == ":" and i > 0 and tokens[i - 1].text in (
                "public", "protected", "private")):
            continue
        head_start = i + 1
    return sites


def sources(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    yield os.path.join(folder, name)


def check_text(where, text):
    """A line for each log call in `text` whose written name is not its function's, and the
    number of calls seen."""
    faults = []
    sites = call_sites(text)
    for line, written, expected in sites:
        at = f"{where}:{line}"
        if expected is None:
            faults.append(f"{at}: log call outside a function")
        elif written is None:
            faults.append(f'{at}: the name is not a string literal (the function is "{expected}")')
        elif written != expected:
            faults.append(f'{at}: written "{written}", the function is "{expected}"')
    return faults, len(sites)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    roots = argv[1:] or [os.path.normpath(os.path.join(here, "..", "src"))]
    faults = []
    calls = 0
    for path in sources(roots):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if MACRO in text:
            try:
                found, seen = check_text(path, text)
            except ValueError as error:
                found, seen = [f"{path}: cannot be read as C++: {error}"], 0
            faults += found
            calls += seen
    if faults:
        print("Log calls whose written name is not the function that writes them:")
        print("\n".join(faults))
        return 1
    print(f"{calls} log calls name the function that encloses them")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
