"""The package documents itself: help() explains every public name, and the
type stub declares exactly what the module has.

A name missing from the stub is an error for every type checker user; a name
only in the stub is a promise the module does not keep.
"""
import ast
import inspect
import os
import pydoc

import pytest

import tirzel

STUB = os.path.join(os.path.dirname(tirzel.__file__), "__init__.pyi")
# Values, not code: help() shows their type, the module's docstring says what they are.
VALUES = {"library_version", "__version__"}
# Members every tuple and exception has; the stub inherits them from its bases.
INHERITED = set(dir(tuple)) | set(dir(BaseException))


def public(names):
    return {name for name in names if not name.startswith("_")}


def module_members(cls):
    return public(dir(cls)) - INHERITED


def stub_tree():
    with open(STUB, encoding="utf-8") as stub:
        return ast.parse(stub.read(), STUB)


def declared(body):
    """The names a stub body declares, in order, with repeats."""
    names = []
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
    return names


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


CODE = sorted(set(tirzel.__all__) - VALUES)
CLASSES = sorted(name for name in CODE if inspect.isclass(getattr(tirzel, name)))


@pytest.mark.parametrize("name", CODE)
def test_help_shows_a_docstring_for_every_public_name(name):
    obj = getattr(tirzel, name)
    doc = inspect.getdoc(obj)
    assert doc and doc.strip(), f"tirzel.{name} has no docstring"
    assert doc.splitlines()[0].strip() in pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", CLASSES)
def test_every_public_member_is_documented(name):
    cls = getattr(tirzel, name)
    fields = getattr(cls, "_fields", ())
    undocumented = []
    for member in sorted(module_members(cls)):
        attribute = inspect.getattr_static(cls, member)
        if member in fields or not hasattr(attribute, "__get__"):
            # A tuple field's own docstring is only "Alias for field number n",
            # and a plain value has none: the class's docstring says what it holds.
            if member not in inspect.getdoc(cls):
                undocumented.append(member)
        elif not (attribute.__doc__ or "").strip():
            undocumented.append(member)
    assert not undocumented, f"tirzel.{name}: undocumented {undocumented}"


def test_stub_declares_each_public_name_once_and_only_the_module_names():
    names = declared(stub_tree().body)
    repeated = sorted({name for name in names if names.count(name) > 1})
    assert not repeated, f"declared more than once in the stub: {repeated}"
    assert public(names) == set(tirzel.__all__)


@pytest.mark.parametrize("name", CLASSES)
def test_stub_classes_have_the_module_classes_members(name):
    node = stub_classes().get(name)
    assert node is not None, f"class {name} missing from the stub"
    names = declared(node.body)
    repeated = sorted({member for member in names if names.count(member) > 1})
    assert not repeated, f"{name}: declared more than once in the stub: {repeated}"
    assert public(names) == module_members(getattr(tirzel, name))
