#!/usr/bin/env python3
"""Cases of scripts/names-check.py over a made-up unity tree (run by make names-check)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "names-check.py")
ROOT = os.path.dirname(os.path.dirname(SCRIPT))

# Two files of one target, each a pair of sources; the clash each should (not) give.
CASES = [
    ("helpers of one namespace's anonymous namespaces",
     "namespace a::b {\nnamespace {\nint64_t micros(std::chrono::milliseconds d) { return d.count() * 1000; }\n}\n}\n",
     "namespace a::b {\nnamespace {\nint64_t micros(std::chrono::microseconds d) { return d.count(); }\n}\n}\n",
     {"a::b::micros"}),
    ("each file's helpers in a namespace named after it",
     "namespace a {\nnamespace read {\nnamespace {\nint micros(int x) { return x; }\n}\n}\n}\n",
     "namespace a {\nnamespace write {\nnamespace {\nint micros(long x) { return x; }\n}\n}\n}\n",
     set()),
    ("an outer namespace's helper that code of an inner one finds",
     "namespace a {\nnamespace {\nstd::string io_text(int e) { return {}; }\n}\n}\n",
     "namespace a::debug {\nnamespace {\nstd::string io_text(const Failure& f) { return {}; }\n}\n}\n",
     {"a::io_text"}),
    ("static at namespace scope, several declarators, types and templates",
     "namespace a {\nstatic bool g_ready = false;\nnamespace {\nconstexpr int kOne = 1, kTwo = 2;\nstruct Row { int x; static int count(); };\n"
     "template <typename T>\nT twice(T v) { return v + v; }\n}\n}\n",
     "namespace a {\nstatic void g_ready(int);\nnamespace {\nint kTwo(const char* s = \"a, b\") { return 0; }\n"
     "using Row = int;\ntemplate <class T> struct twice {};\n}\n}\n",
     {"a::g_ready", "a::kTwo", "a::Row", "a::twice"}),
    ("what is no file-local name: members, statics in classes and functions, locals, "
     "aliases, the per-file log target, a test macro",
     "namespace a {\nclass C { static int count(); int size() const; };\nint C::size() const { static int calls = 0; int n = 0; return n; }\n"
     "namespace {\nnamespace fs = std::filesystem;\nconstexpr std::string_view kLogTarget = \"a\";\nTEST(Case, One) { int n = 1; }\n}\n}\n",
     "namespace a {\nclass D { static int count(); };\nint D::count() { int n = 2; static int calls = 1; return n; }\n"
     "namespace {\nnamespace fs = std::filesystem;\nconstexpr std::string_view kLogTarget = \"b\";\nTEST(Case, Two) { int n = 1; }\n}\n}\n",
     set()),
    ("comments and strings that hold declarations",
     "namespace a {\n// namespace { int micros(int); }\nconst char* text = R\"(namespace { int micros(int); })\";\n}\n",
     "namespace a {\nnamespace {\nint micros(int x) { return x; }  /* int other(int); */\n}\n}\n",
     set()),
]

# Namespace-scope usings: whether the first file's using carries into the second one.
# The first case is the fault a batch hides: alone, the second file's `pick(2)` calls its
# own overload and returns 2; in one batch the first file's `using a::pick;` gives the
# call a better match from `a`, and it returns 1 without a word from the compiler.
USING_CASES = [
    ("a using-declaration in a shared namespace",
     "namespace a { int pick(int) { return 1; } }\nnamespace app {\nusing a::pick;\n}\n",
     "namespace app {\nnamespace {\nint pick(long) { return 2; }\n}\nint run() { return pick(2); }\n}\n",
     True),
    ("a using-directive in an anonymous namespace reaches the namespace around it",
     "namespace app {\nnamespace {\nusing namespace std::chrono;\n}\n}\n",
     "namespace app {\nint run();\n}\n",
     True),
    ("a using-directive reaches a namespace nested in its own",
     "namespace app {\nusing namespace std::chrono;\n}\n",
     "namespace app::inner {\nint run();\n}\n",
     True),
    ("a using at global scope",
     "using namespace std;\nint one();\n",
     "int two();\n",
     True),
    ("usings inside the file's own namespace, functions and classes; aliases",
     "namespace app {\nnamespace f0 {\nusing namespace std::chrono;\nusing a::pick;\n}\n"
     "struct S : B { using B::B; };\nint run() { using namespace x; return 0; }\nusing Row = int;\n}\n",
     "namespace app {\nnamespace f1 {\nint run();\n}\nint other();\n}\n",
     False),
]


# A product source's helpers in an anonymous namespace or static at namespace scope:
# whether the check reports the first file. Either is shared with the batch unless the
# namespace around it is opened by no other file of the target; the per-file log target
# is let pass (its macro gives it a name of its own per file), and so are test sources.
ANON_CASES = [
    ("helpers in an anonymous namespace of the module's namespace",
     "namespace a::b {\nnamespace {\nint twice(int x) { return x + x; }\n}\nint run() { return twice(1); }\n}\n",
     "namespace a::b {\nint other();\n}\n",
     "src", True),
    ("the other file opens only a namespace inside it",
     "namespace a {\nnamespace {\nstruct Row { int x; };\n}\n}\n",
     "namespace a::b {\nint other();\n}\n",
     "src", True),
    ("a namespace alias in an anonymous namespace",
     "namespace a {\nnamespace {\nnamespace fs = std::filesystem;\n}\n}\n",
     "namespace a {\nint other();\n}\n",
     "src", True),
    ("at global scope",
     "namespace {\nint twice(int x) { return x + x; }\n}\n",
     "int other();\n",
     "src", True),
    ("helpers in the file's own namespace, the log target in the module's",
     "namespace a {\nnamespace {\nconstexpr std::string_view kLogTarget = \"a::f0\";\n}\nnamespace a_f0 {\nnamespace {\n"
     "int twice(int x) { return x + x; }\n}\n}\nint run() { return a_f0::twice(1); }\n}\n",
     "namespace a {\nnamespace a_f1 {\nnamespace {\nint twice(int x) { return x; }\n}\n}\n}\n",
     "src", False),
    ("helpers after a member operator= defined out of its class",
     "namespace a {\nC& C::operator=(C&& o) noexcept {\n  if (this != &o) { x = o.x; }\n  return *this;\n}\n"
     "bool C::operator==(const C& o) const { return x == o.x; }\n"
     "namespace {\nint twice(int x) { return x + x; }\n}\n}\n",
     "namespace a {\nint other();\n}\n",
     "src", True),
    ("a namespace named after another file",
     "namespace a {\nnamespace a_f1 {\nnamespace {\nint twice(int x) { return x + x; }\n}\n}\n}\n",
     "namespace a::a_f1 {\nint other();\n}\n",
     "src", True),
    ("a static function in the module's namespace",
     "namespace a {\nstatic int twice(int x) { return x + x; }\nint run() { return twice(1); }\n}\n",
     "namespace a {\nint other();\n}\n",
     "src", True),
    ("a static variable at global scope",
     "static int g_count = 0;\n",
     "int other();\n",
     "src", True),
    ("a static in the file's own namespace",
     "namespace a {\nnamespace a_f0 {\nstatic int twice(int x) { return x + x; }\n}\n}\n",
     "namespace a {\nint other();\n}\n",
     "src", False),
    ("static members, a static local and a static_assert: none at namespace scope",
     "namespace a {\nstruct S {\n  static int count;\n  static int f();\n};\nint S::count = 0;\n"
     "int S::f() { static int n = 0; return ++n; }\nstatic_assert(sizeof(S) > 0);\n}\n",
     "namespace a {\nint other();\n}\n",
     "src", False),
    ("a test source",
     "namespace a {\nnamespace {\nint twice(int x) { return x + x; }\n}\n}\n",
     "namespace a {\nint other();\n}\n",
     "tests", False),
]


def make_tree(root, first, second, folder="tests"):
    src = os.path.join(root, folder)
    os.makedirs(src, exist_ok=True)
    files = []
    for i, text in enumerate((first, second)):
        p = os.path.join(src, f"f{i}.cpp")
        with open(p, "w") as f:
            f.write(text)
        files.append(p)
    unity = os.path.join(root, "build", "CMakeFiles", "lib.dir", "Unity")
    os.makedirs(unity, exist_ok=True)
    with open(os.path.join(unity, "unity_0_cxx.cxx"), "w") as f:
        f.write("".join(f'#include "{p}"\n' for p in files))
    return os.path.join(root, "build")


def run(build, *extra):
    return subprocess.run([sys.executable, SCRIPT, build, *extra], capture_output=True, text=True)


def reported(stderr):
    return {line.split(" ", 1)[0] for line in stderr.splitlines() if " is defined file-locally" in line}


class NamesCheck(unittest.TestCase):
    def test_cases(self):
        for name, first, second, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                r = run(make_tree(root, first, second))
                self.assertEqual(reported(r.stderr), want, r.stderr)
                self.assertEqual(r.returncode, 1 if want else 0, r.stdout + r.stderr)

    def test_namespace_scope_usings(self):
        for name, first, second, leaks in USING_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                r = run(make_tree(root, first, second))
                flagged = [line for line in r.stderr.splitlines() if " reaches " in line]
                self.assertEqual(len(flagged) == 1 and "f0.cpp" in flagged[0], leaks, r.stderr)
                self.assertEqual(r.returncode, 1 if leaks else 0, r.stdout + r.stderr)

    def test_product_anonymous_namespaces(self):
        for name, first, second, folder, flagged in ANON_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                r = run(make_tree(root, first, second, folder))
                lines = [line for line in r.stderr.splitlines() if " an anonymous namespace " in line]
                self.assertEqual(len(lines) == 1 and "f0.cpp" in lines[0], flagged, r.stderr)
                self.assertEqual(r.returncode, 1 if flagged else 0, r.stdout + r.stderr)

    def test_allowlist_passes_listed_clashes_and_fails_stale_lines(self):
        _, first, second, _ = CASES[0]
        with tempfile.TemporaryDirectory() as root:
            build = make_tree(root, first, second)
            allow = os.path.join(root, "allow.txt")
            self.assertEqual(run(build, "--allow", allow, "--write-allow").returncode, 0)
            self.assertEqual(run(build, "--allow", allow).returncode, 0)
            # the clash is mended: the line left in the list fails the check
            make_tree(root, first, CASES[1][2])
            r = run(build, "--allow", allow)
            self.assertEqual(r.returncode, 1)
            self.assertIn("clashes no more", r.stderr)

    def test_allowlist_keeps_a_listed_anonymous_namespace_until_it_moves(self):
        _, first, second, folder, _ = ANON_CASES[0]
        with tempfile.TemporaryDirectory() as root:
            build = make_tree(root, first, second, folder)
            allow = os.path.join(root, "allow.txt")
            with open(allow, "w") as f:
                f.write(f"anonymous-namespace {os.path.relpath(os.path.join(root, folder, 'f0.cpp'), ROOT)}\n")
            self.assertEqual(run(build, "--allow", allow).returncode, 0)
            # the helpers moved into the file's own namespace: the line is stale
            make_tree(root, ANON_CASES[4][1], second, folder)
            r = run(build, "--allow", allow)
            self.assertEqual(r.returncode, 1)
            self.assertIn("anonymous-namespace", r.stderr)


if __name__ == "__main__":
    unittest.main()
