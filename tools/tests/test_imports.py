"""The modules of mhdtools import one another without a cycle, imports inside functions included,
so that each module can be read, loaded and tested on top of the ones below it."""
import ast
import os
import unittest

from . import support

PACKAGE = os.path.join(support.TOOLS, "mhdtools")


def import_graph(package):
    """{module: set of the package's modules it imports}, from every import statement at any depth."""
    modules = {f[:-3] for f in os.listdir(package) if f.endswith(".py")}
    name = os.path.basename(package)
    graph = {}
    for m in modules:
        with open(os.path.join(package, m + ".py"), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        deps = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                deps.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith(name + "."):
                deps.add(node.module.split(".")[1])
            elif isinstance(node, ast.Import):
                deps.update(a.name.split(".")[1] for a in node.names if a.name.startswith(name + "."))
        graph[m] = deps & modules
    return graph


def cycle(graph, skip=("__init__",)):
    """A list of modules that import one another round a circle, or None."""
    state = {}

    def visit(m, path):
        state[m] = "open"
        for d in sorted(graph[m]):
            if d in skip:
                continue
            if state.get(d) == "open":
                return path[path.index(d):] + [d]
            if d not in state:
                found = visit(d, path + [d])
                if found:
                    return found
        state[m] = "done"
        return None
    for m in sorted(graph):
        if m not in state and m not in skip:
            found = visit(m, [m])
            if found:
                return found
    return None


class ImportGraph(unittest.TestCase):
    def test_the_package_has_no_import_cycle(self):
        graph = import_graph(PACKAGE)
        self.assertIn("reader", graph["plot"])
        found = cycle(graph)
        self.assertIsNone(found, " -> ".join(found or []))

    def test_the_cycle_finder_sees_a_cycle_through_a_function_level_import(self):
        tmp = support.TempDir()
        self.addCleanup(tmp.cleanup)
        pkg = os.path.join(tmp.path, "pkg")
        os.mkdir(pkg)
        for name, text in (("__init__", "from . import a\n"), ("a", "from .b import f\n"),
                           ("b", "def f():\n    from . import c\n"), ("c", "import pkg.a\n"), ("d", "")):
            with open(os.path.join(pkg, name + ".py"), "w") as f:
                f.write(text)
        self.assertEqual(cycle(import_graph(pkg)), ["a", "b", "c", "a"])

    def test_the_leaf_modules_import_nothing_of_the_package(self):
        graph = import_graph(PACKAGE)
        for leaf in ("files", "namelist", "stagger"):
            with self.subTest(module=leaf):
                self.assertEqual(graph[leaf], set())


if __name__ == "__main__":
    unittest.main()
