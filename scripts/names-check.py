#!/usr/bin/env python3
"""Reports file-local names that two files of one unity batch both define.

The unity build compiles a target's sources in batches, each batch one unit. The anonymous
namespaces of two files of a batch that share an enclosing namespace become one, and so do
their `static` names at namespace scope: two helpers of one name turn into an overload set
(or one silently hides the other), without any error. Each file therefore keeps its local
helpers in a namespace named after the file. This check reads the batches of a configured
unity tree (CMakeFiles/<target>.dir/Unity/unity_*_cxx.cxx) and, for every source of a
batch, the names it defines in an anonymous namespace or as `static` at namespace scope,
with the named namespaces around them. Two files of one target that define one name
clash where the namespace of one encloses (or is) the other's: code of the inner one finds
both by unqualified lookup. Batches are compared as whole targets (--per-batch compares
each batch alone), since adding one file to a target moves the batch boundaries after it.

A namespace-scope using (`using namespace x;`, `using x::f;`) holds for the rest of the
unit, so in a batch it reaches every later file that opens its namespace or one inside
it (an anonymous namespace counts as the one around it). A using-directive may stand
only in a namespace that no other file of the target opens, such as the one named after
its file. A using-declaration of a function or a variable (a snake_case name, by the
house style) may stand elsewhere only where no other file that opens the namespace names
it unqualified without declaring the same using itself: in such a file it would join an
overload set or hide a name without a word. A using-declaration of a type (CamelCase) is
let pass: the same type reached through a header is the same entity, and another type
of that name in the namespace does not compile.

A product source (one outside tests/, bench/ and fuzz/) keeps its helpers in a namespace
named after the file: an anonymous namespace, and a `static` at namespace scope, may
stand only inside a namespace that no other file of the target opens (or one inside it),
whatever it holds, so that no name of the file is shared with its batch at all. The
per-file log target is let pass (see PER_FILE).

The parse is a light one (comments, literals and preprocessor lines removed, braces
followed); it finds the declared name of each declaration at those scopes.

Clashes left on purpose are listed in an allowlist file, one per line:
    <namespace>::<name>  <file>  <file> ...
(files relative to the source root; '#' starts a comment). A listed clash passes; a clash
that is not listed fails the check, and so does a listed one that is gone (so the list
only shrinks). A product source that keeps its anonymous namespace in a shared namespace
for now is listed the same way, as `anonymous-namespace <file> ...`.

usage: names-check.py <unity build folder> [--allow FILE] [--list FILE...]
  --list FILE...  print the file-local names of the given sources and exit
"""
import argparse
import glob
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.']|)*)
  | (?P<scope>::)
  | (?P<arrow>->)
  | (?P<punct>.)
""", re.X | re.S)


def strip(text):
    """The source with comments, string and character literals and preprocessor lines
    blanked (literals become "" so that `extern "C"` stays recognisable)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start:
            j = i
            while j < n and text[j] in " \t":
                j += 1
            if j < n and text[j] == "#":
                # a directive, with its continuation lines
                while j < n and text[j] != "\n":
                    if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                        j += 2
                        continue
                    if text.startswith("/*", j):
                        k = text.find("*/", j + 2)
                        j = n if k < 0 else k + 2
                        continue
                    j += 1
                i = j
                continue
            line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
        elif c == 'R' and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            end = text.find(")" + delim + '"', k)
            i = n if end < 0 else end + len(delim) + 2
            out.append('""')
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            q = c
            j = i + 1
            while j < n and text[j] != q:
                if text[j] == "\\":
                    j += 1
                j += 1
            i = j + 1
            out.append('""' if q == '"' else "0")
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokens(text):
    for m in TOKEN.finditer(strip(text)):
        kind = m.lastgroup
        if kind != "ws":
            yield m.group()


KEYWORDS = {
    "const", "constexpr", "consteval", "constinit", "static", "inline", "extern", "volatile",
    "mutable", "thread_local", "unsigned", "signed", "typename", "virtual", "explicit",
    "friend", "noexcept", "override", "final", "auto", "void", "int", "long", "short",
    "char", "bool", "double", "float", "return", "decltype", "requires", "operator",
}


# Names that a macro makes unique per file (kLogTarget stands for kLogTarget_<file id>,
# see quil_base/log/log.h).
PER_FILE = {"kLogTarget"}


def skip_balanced(toks, i, open_, close):
    depth = 0
    while i < len(toks):
        if toks[i] == open_:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def top_level_eq(stmt):
    depth = 0
    for k, t in enumerate(stmt):
        if t in "([{":
            depth += 1
        elif t in ")]}":
            depth -= 1
        elif t == "=" and depth == 0 and "operator" not in stmt[max(0, k - 3):k]:
            return True  # an initializer (`operator=` and `operator==` are no such)
    return False


def declared_names(stmt):
    """Every name a declaration declares: `int a = 1, b = 2;` declares two."""
    first = declared_name(stmt)
    if first is None:
        return []
    names = [first]
    if stmt and stmt[0] in ("using", "typedef", "namespace", "template"):
        return names
    if any(t in ("class", "struct", "union", "enum") for t in stmt[:stmt.index(first) + 1]):
        return names  # a class head: its commas separate base classes
    # further declarators of a variable declaration: after each ',' outside brackets
    depth = 0
    seen_paren = False
    for k, t in enumerate(stmt):
        if t in "([{<":
            if t == "(" and depth == 0 and not names_before_eq(stmt, k):
                return names  # a function: its commas separate parameters
            depth += 1
        elif t in ")]}>":
            depth -= 1
        elif t == "," and depth == 0:
            rest = [x for x in stmt[k + 1:] if x not in ("*", "&")]
            if rest and re.match(r"[A-Za-z_]", rest[0]):
                names.append(rest[0])
    return names


def names_before_eq(stmt, k):
    return "=" in stmt[:k]


def declared_name(stmt):
    """The name a declaration (its tokens, up to its body or ';') declares, or None."""
    i = 0
    # attributes and template heads
    while i < len(stmt):
        if stmt[i] == "[" and i + 1 < len(stmt) and stmt[i + 1] == "[":
            i = skip_balanced(stmt, i, "[", "]")
        elif stmt[i] == "__attribute__":
            i = skip_balanced(stmt, i + 1, "(", ")")
        elif stmt[i] == "template" and i + 1 < len(stmt) and stmt[i + 1] == "<":
            depth = 0
            i += 1
            while i < len(stmt):
                if stmt[i] in "<(":
                    depth += 1
                elif stmt[i] in ">)":
                    depth -= 1
                    if depth == 0:
                        i += 1
                        break
                i += 1
        else:
            break
    stmt = stmt[i:]
    if not stmt:
        return None
    head = stmt[0]
    if head in ("using",):
        if len(stmt) > 2 and stmt[1] != "namespace" and stmt[2] == "=":
            return stmt[1]
        return None
    if head == "namespace":  # alias
        return None  # an alias: redeclaring one to another namespace fails to compile
    if head == "static_assert":
        return None
    if head == "typedef":
        ids = [t for t in stmt if re.match(r"[A-Za-z_]", t) and t not in KEYWORDS]
        # typedef R (*name)(args): the first identifier inside the first parens
        if "(" in stmt:
            k = stmt.index("(")
            if k + 2 < len(stmt) and stmt[k + 1] == "*":
                return stmt[k + 2]
        return ids[-1] if ids else None
    j = 0
    while j < len(stmt) and stmt[j] in KEYWORDS - {"operator", "auto", "void", "int", "long", "short", "char", "bool", "double", "float", "unsigned", "signed"}:
        j += 1
    if j < len(stmt) and stmt[j] in ("class", "struct", "union", "enum"):
        k = j + 1
        if k < len(stmt) and stmt[k] in ("class", "struct"):
            k += 1
        while k < len(stmt) and (stmt[k] in ("alignas",) or stmt[k] == "["):
            k = skip_balanced(stmt, k + (stmt[k] == "alignas"), "(" if stmt[k] == "alignas" else "[", ")" if stmt[k] == "alignas" else "]")
        if k < len(stmt) and re.match(r"[A-Za-z_]", stmt[k]):
            # `struct X {...} name;` and `struct X f(...)`: the type is what is named here
            return stmt[k]
        return None
    # a function or a variable: the last identifier before the first '(', '=', '{', '[' or
    # ';' outside template arguments
    if re.fullmatch(r"[A-Z][A-Z0-9_]+", stmt[j] if j < len(stmt) else "") and j + 1 < len(stmt) and stmt[j + 1] == "(":
        return None  # a macro's use (TEST_F(...) {...})
    angle = 0
    last = None
    qualified = False  # whether `last` came after `::` (a member or another scope's name)
    k = 0
    while k < len(stmt):
        t = stmt[k]
        if t == "<" and last is not None and angle >= 0:
            angle += 1
        elif t == ">" and angle > 0:
            angle -= 1
        elif angle == 0:
            if t == "operator":
                # operator name: `operator==`, `operator()`, `operator""_x`
                op = ["operator"]
                k += 1
                if k < len(stmt) and stmt[k] == "(":
                    op.append("()")
                    k += 2
                while k < len(stmt) and stmt[k] != "(":
                    op.append(stmt[k])
                    k += 1
                return "".join(op)
            if t in ("(", "=", "{", ";", ":", ",", "["):
                if t == "[" and k + 1 < len(stmt) and stmt[k + 1] == "[":
                    k = skip_balanced(stmt, k, "[", "]")
                    continue
                # `int C::size() {...}` defines a member: no name of this namespace
                return None if qualified else last
            if t == "::":
                last = None  # a qualified name: what follows is the name
                qualified = True
            elif re.match(r"[A-Za-z_]", t) and t not in KEYWORDS:
                qualified = last is None and qualified
                last = t
        k += 1
    return last


def local_names(path):
    """{(enclosing namespaces, name): kind} of what the file defines at file-local scope."""
    return scan(path)[0]


def scan(path):
    """(file-local names as local_names gives them, the named namespaces the file opens,
    [(namespace, text)] of its namespace-scope using-directives and using-declarations,
    the identifiers it names unqualified, [(namespace, name)] of what its anonymous
    namespaces declare, namespace aliases included).
    An anonymous namespace counts as the namespace around it: its names, and the names a
    using inside it brings, are found from there."""
    toks = list(tokens(open(path, encoding="utf-8", errors="replace").read()))
    found = {}
    opened = set()
    usings = []
    anon = []  # (named namespaces around, name) of what an anonymous namespace declares
    # identifiers named unqualified (not after `::`, `.` or `->`): what a using can reach
    words = {t for k, t in enumerate(toks)
             if re.match(r"[A-Za-z_]", t) and (k == 0 or toks[k - 1] not in ("::", ".", "->"))}
    # scope stack: entries (kind, name); kind in ns, anon, extern, other
    stack = []
    stmt = []  # tokens of the statement being read at the current scope

    def named_path():
        return "::".join(n for k, n in stack if k == "ns")

    def at_local_scope():
        return any(k == "anon" for k, _ in stack) and all(k in ("ns", "anon", "extern") for k, _ in stack)

    def at_namespace_scope():
        return all(k in ("ns", "anon", "extern") for k, _ in stack)

    def note(s):
        if not s or not at_namespace_scope():
            return
        if s[0] == "using" and (len(s) > 1 and s[1] == "namespace" or "=" not in s):
            usings.append((named_path(), " ".join(t for t in s if t != ";") + ";"))
            return
        local = at_local_scope()
        if local:
            names = [x for x in declared_names(s) if x not in KEYWORDS]
            if not names and s[0] == "namespace" and len(s) > 1:
                names = [s[1]]  # an alias
            anon.extend((named_path(), x) for x in names if x not in PER_FILE)
        if not local:
            # `static` among the leading specifiers (not inside template arguments)
            lead = []
            for t in s:
                if t in ("(", "=", "{", "<"):
                    break
                lead.append(t)
            if "static" not in lead:
                return
            # a static at namespace scope is as file-local as an anonymous namespace's
            anon.extend((named_path(), x) for x in declared_names(s) if x not in KEYWORDS and x not in PER_FILE)
        for name in declared_names(s):
            if name not in KEYWORDS and name not in PER_FILE:
                found[(named_path(), name)] = True

    i = 0
    n = len(toks)
    while i < n:
        t = toks[i]
        if t == "{":
            if not at_namespace_scope():
                stack.append(("other", ""))
                stmt = []
                i += 1
                continue
            if stmt and stmt[0] == "inline":
                stmt = stmt[1:]
            if stmt and stmt[0] == "namespace":
                names = [x for x in stmt[1:] if x != "::"]
                if not names:
                    stack.append(("anon", ""))
                else:
                    stack.append(("ns", "::".join(x for x in names if x != "inline")))
                opened.add(named_path())
                stmt = []
                i += 1
                continue
            if stmt[:2] == ["extern", '""'] and len(stmt) == 2:
                stack.append(("extern", ""))
                stmt = []
                i += 1
                continue
            # a body: class, function, or a braced initializer
            is_init = top_level_eq(stmt) or (stmt and stmt[-1] not in (")", "const", "noexcept", "override", "final", ">") and not any(x in ("class", "struct", "union", "enum") for x in stmt) and "(" not in stmt)
            body_end = skip_balanced(toks, i, "{", "}")
            if is_init:
                # the statement goes on to its ';'
                stmt.extend(["{", "}"])
                i = body_end
                continue
            note(stmt + ["{"])
            stmt = []
            i = body_end
            # `struct X {...};` and `struct X {...} x;`
            if i < n and toks[i] == ";":
                i += 1
            continue
        if t == "}":
            if stack:
                stack.pop()
            stmt = []
            i += 1
            continue
        if t == ";":
            note(stmt + [";"])
            stmt = []
            i += 1
            continue
        if t == "(" and at_namespace_scope():
            j = skip_balanced(toks, i, "(", ")")
            stmt.extend(toks[i:j])
            i = j
            continue
        stmt.append(t)
        i += 1
    return found, opened, usings, words, anon


def batches(build):
    """[(target, batch file, [sources])] of every unity batch of the tree."""
    out = []
    for f in sorted(glob.glob(os.path.join(build, "**", "CMakeFiles", "*.dir", "Unity", "unity_*_cxx.cxx"), recursive=True)):
        target = os.path.basename(os.path.dirname(os.path.dirname(f)))[:-4]
        sources = re.findall(r'^#include "([^"]+)"', open(f).read(), re.M)
        out.append((target, os.path.basename(f), sources))
    return out


def encloses(outer, inner):
    """Whether code in namespace `inner` finds names of namespace `outer` by unqualified
    lookup (the same namespace, or one around it)."""
    return outer == inner or outer == "" or inner.startswith(outer + "::")


def rel(p):
    return os.path.relpath(p, ROOT)


ANON_KEY = "anonymous-namespace"


def load_allow(path):
    allow = {}
    if not path or not os.path.exists(path):
        return allow
    for line in open(path):
        line = line.split("#", 1)[0].split()
        if len(line) >= 3 or (len(line) == 2 and line[0] == ANON_KEY):
            allow[line[0]] = allow.get(line[0], frozenset()) | frozenset(line[1:])
    return allow


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("build")
    ap.add_argument("--allow")
    ap.add_argument("--list", nargs="*")
    ap.add_argument("--per-batch", action="store_true",
                    help="compare the files of each batch only, not of the whole target")
    ap.add_argument("--write-allow", action="store_true",
                    help="write the clashes found to the allowlist file instead of checking")
    a = ap.parse_args()
    if a.list is not None:
        for p in [a.build] + a.list:
            for (ns, name) in sorted(local_names(p)):
                print(f"{p}: {ns}::{name}")
        return 0
    bs = batches(a.build)
    if not bs:
        print(f"no unity batches under {a.build} (configure it with -DQUIL_UNITY=ON)", file=sys.stderr)
        return 2
    cache = {}
    clashes = {}  # "ns::name" -> set of files (per batch, merged by key)
    seen_files = 0
    groups = defaultdict(list)
    for target, batch, sources in bs:
        groups[(target, batch) if a.per_batch else target].extend(sources)
    build_root = os.path.abspath(a.build) + os.sep
    leaks = set()  # "file: using ...;" that carries into another file of its target
    shared = {}  # file -> "file: ..." of a product source's helpers in a shared namespace

    def generated(p):
        return os.path.abspath(p).startswith(build_root)  # the tree's: no code of ours

    def product(p):
        parts = rel(p).split(os.sep)
        return not generated(p) and "tests" not in parts and parts[0] not in ("bench", "fuzz", "cmake")
    for sources in groups.values():
        owners = defaultdict(list)  # name -> [(enclosing namespaces, file)]
        for s in sources:
            if not os.path.exists(s):
                continue  # generated at build time
            if s not in cache:
                cache[s] = scan(s)
                seen_files += 1
            for ns, name in cache[s][0]:
                owners[name].append((ns, s))
        # A namespace-scope using holds for the rest of the unit wherever its namespace
        # (or one inside it) is open again: in a batch, in the files after it. It may
        # stand only in a namespace that no other file of the target opens.
        for s in sources:
            if s not in cache:
                continue
            for ns, text in cache[s][2]:
                directive = text.startswith("using namespace ")
                name = text.rstrip(";").split()[-1]
                if not directive and name[:1].isupper():
                    continue  # a type (CamelCase): see above
                for other in sources:
                    if other == s or other not in cache or generated(other):
                        continue
                    if not (ns == "" or any(encloses(ns, o) for o in cache[other][1])):
                        continue
                    # A using-declaration changes nothing in a file that never names what
                    # it declares, or that declares the same itself.
                    if not directive and (name not in cache[other][3]
                                          or any(t == text for _, t in cache[other][2])):
                        continue
                    leaks.add(f"{rel(s)}: `{text}` in namespace '{ns or '::'}' reaches "
                              f"{rel(other)} in a unity batch")
                    break
        # A product source's anonymous namespace (or namespace-scope static) stands
        # inside a namespace that no other file of the target opens (the one named after
        # the file): elsewhere its names are shared with the batch, clash or not.
        for s in sources:
            if s not in cache or not product(s):
                continue
            by_ns = defaultdict(list)
            for ns, name in cache[s][4]:
                by_ns[ns].append(name)
            for ns, names in sorted(by_ns.items()):
                other = next((o for o in sources if o != s and o in cache and not generated(o)
                              and (ns == "" or any(encloses(ns, x) for x in cache[o][1]))), None)
                if other:
                    shared.setdefault(rel(s), []).append(f"{rel(s)}: an anonymous namespace or a static in '{ns or '::'}', which "
                               f"{rel(other)} opens too, holds {', '.join(sorted(set(names)))}: "
                               f"put them in a namespace named after the file")
        for name, defs in owners.items():
            for i, (ns1, f1) in enumerate(defs):
                for ns2, f2 in defs[i + 1:]:
                    if f1 != f2 and (encloses(ns1, ns2) or encloses(ns2, ns1)):
                        outer = ns1 if encloses(ns1, ns2) else ns2
                        key = f"{outer}::{name}" if outer else f"::{name}"
                        clashes.setdefault(key, set()).update((rel(f1), rel(f2)))
    if a.write_allow:
        with open(a.allow, "w") as out:
            out.write("# File-local names that two files of one unity batch both define, left for now\n"
                      "# (scripts/names-check.py): <namespace>::<name> <files>. Only ever shrinks.\n")
            for key in sorted(clashes):
                out.write(f"{key} {' '.join(sorted(clashes[key]))}\n")
        print(f"{len(clashes)} clashes written to {a.allow}")
        return 0
    allow = load_allow(a.allow)
    bad = []
    for key in sorted(clashes):
        if key in allow and clashes[key] <= allow[key]:
            continue
        bad.append(key)
        print(f"{key} is defined file-locally in {len(clashes[key])} files of one batch: "
              f"{', '.join(sorted(clashes[key]))}", file=sys.stderr)
    for leak in sorted(leaks):
        print(leak, file=sys.stderr)
    kept = allow.pop(ANON_KEY, frozenset())
    for f in sorted(shared):
        if f not in kept:
            for line in shared[f]:
                print(line, file=sys.stderr)
    unshared = [f for f in shared if f not in kept]
    gone = sorted(k for k in allow if k not in clashes)
    gone += [f"{ANON_KEY} {f}" for f in sorted(kept - set(shared))]
    for key in gone:
        print(f"{key} is listed in {rel(a.allow)} but "
              f"{'shares no anonymous namespace' if key.startswith(ANON_KEY) else 'clashes'} "
              f"no more: remove the line", file=sys.stderr)
    allowed = len([k for k in clashes if k not in bad])
    print(f"{seen_files} sources in {len(bs)} batches: {len(bad)} clashes"
          + (f" ({allowed} more allowed by {rel(a.allow)})" if allowed else "")
          + (f", {len(gone)} allowlist lines stale" if gone else "")
          + f", {len(leaks)} namespace-scope usings shared with other files"
          + f", {len(unshared)} product sources with an anonymous namespace in a shared one"
          + (f" ({len(shared) - len(unshared)} more allowed)" if len(shared) > len(unshared) else ""))
    return 1 if bad or gone or leaks or unshared else 0


if __name__ == "__main__":
    sys.exit(main())
