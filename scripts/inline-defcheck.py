#!/usr/bin/env python3
"""Finds a function that two headers of the kernel both define. Usage:
inline-defcheck.py [DIR...]  (default: the image's source and header directories)

A function defined in a header is inline (declared so, constexpr, or a template), and the
linker keeps any one of the bodies that reach it from different objects without a word: an
empty stand-in and the real body of one function in two headers give each caller whichever
copy its object ended up with, and the objects that inlined a body keep that one. Two
definitions in headers at namespace scope with the same namespace, name and parameter types
are therefore an error, as two out-of-line definitions are the linker's. Overloads (other
parameter types), members of records, and functions private to a file (static, or in an
anonymous namespace) are not affected.

Exits 1 and names both places for each function defined twice.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIRS = ['include', 'init', 'kernel', 'lib', 'mm', 'fs', 'ipc', 'security', 'crypto', 'block',
        'drivers', 'net', 'arch/powerpc']

TYPE_WORDS = {'int', 'long', 'short', 'char', 'unsigned', 'signed', 'bool', 'void', 'float',
              'double', 'auto', 'const', 'volatile'}


def strip_text(text):
    """The text with comments, string and character literals and preprocessor lines blanked
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == '#':
            # A directive, with its continuation lines.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append('\n')
                    i += 2
                    continue
                i += 1
            continue
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append('\n' * text.count('\n', i, end))
            i = end
            continue
        if c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == '\n':
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return ''.join(out)


def matching(text, start, open_c, close_c):
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_c:
            depth += 1
        elif text[i] == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def param_types(params):
    """The parameter list as types only: names and default values dropped."""
    parts, depth, cur = [], 0, ''
    for c in params:
        if c in '(<[':
            depth += 1
        elif c in ')>]':
            depth -= 1
        if c == ',' and depth == 0:
            parts.append(cur)
            cur = ''
        else:
            cur += c
    if cur.strip():
        parts.append(cur)
    types = []
    for p in parts:
        p = p.split('=')[0]
        tokens = re.findall(r'[A-Za-z_]\w*|::|[^\sA-Za-z_]', p)
        if len(tokens) > 1 and re.match(r'[A-Za-z_]\w*$', tokens[-1]) and tokens[-1] not in TYPE_WORDS \
                and tokens[-2] != '::':
            tokens = tokens[:-1]
        types.append(' '.join(tokens))
    return tuple(t for t in types if t not in ('', 'void'))


FUNCTION = re.compile(r'(operator\s*\S+?|~?[A-Za-z_]\w*)\s*$')


def definitions(path):
    """Yields (namespace, name, parameter types, line) for each function defined at namespace
    scope in the header, leaving out those private to the file."""
    text = strip_text(open(path, errors='replace').read())
    scopes = []  # 'ns:NAME', 'anon', 'linkage' or 'other', one per open brace
    stmt_start = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in ';}':
            if c == '}' and scopes:
                scopes.pop()
            stmt_start = i + 1
            i += 1
            continue
        if c != '{':
            i += 1
            continue
        stmt = text[stmt_start:i]
        flat = ' '.join(stmt.split())
        at_namespace_scope = all(s.startswith('ns:') or s == 'linkage' for s in scopes)
        m = re.search(r'\bnamespace\s*([\w:]*)\s*$', flat)
        if m:
            scopes.append('ns:' + m.group(1) if m.group(1) else 'anon')
            stmt_start = i + 1
            i += 1
            continue
        if re.search(r'\bextern\s*""\s*$', flat):
            scopes.append('linkage')
            stmt_start = i + 1
            i += 1
            continue
        paren = stmt.find('(')
        is_function = False
        if at_namespace_scope and paren >= 0 and not re.search(r'\b(struct|class|union|enum)\b', stmt[:paren]) \
                and '=' not in stmt[:paren]:
            name_m = FUNCTION.search(stmt[:paren])
            close = matching(stmt, paren, '(', ')')
            tail = stmt[close:].strip()
            # After the parameters only qualifiers, a trailing return type or attributes.
            if name_m and re.fullmatch(r'(const|noexcept(\(.*\))?|->[^{;]*|\[\[.*\]\]|\s)*', tail):
                is_function = True
                head = stmt[:paren]
                private = re.search(r'\bstatic\b', head) is not None
                if not private and name_m.group(1) not in ('if', 'for', 'while', 'switch', 'return'):
                    namespace = '::'.join(s[3:] for s in scopes if s.startswith('ns:'))
                    line = text.count('\n', 0, i) + 1
                    yield namespace, ' '.join(name_m.group(1).split()), \
                        param_types(stmt[paren + 1:close - 1]), line
        if is_function:
            # Skip the body: nothing in it is at namespace scope.
            i = matching(text, i, '{', '}')
            stmt_start = i
            continue
        scopes.append('other')
        stmt_start = i + 1
        i += 1


def headers(dirs):
    for d in dirs:
        for root, _, files in os.walk(d):
            if os.sep + 'vdso32' in root:
                continue
            for f in sorted(files):
                if f.endswith('.h'):
                    yield os.path.join(root, f)


def main(argv):
    dirs = argv[1:] or [os.path.join(TOP, d) for d in DIRS if os.path.isdir(os.path.join(TOP, d))]
    seen = {}
    bad = 0
    for path in headers(dirs):
        for namespace, name, params, line in definitions(path):
            key = (namespace, name, params)
            where = '%s:%d' % (os.path.relpath(path, TOP), line)
            first = seen.setdefault(key, where)
            if first != where and first.split(':')[0] != where.split(':')[0]:
                print('%s::%s(%s) is defined in %s and in %s' % (namespace, name, ', '.join(params), first, where))
                bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
