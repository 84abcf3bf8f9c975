#!/usr/bin/python3
"""Finds files written other than through support/safe_file.

Reads the C and C++ sources of the folders that scripts/file_writes.allow
names with "scan:", leaves out what it names with "skip:", and reports every
place that opens a file for writing, creates, renames, links, truncates or
stamps one, or changes its permissions by name, unless an "allow:" or
"pending:" entry of that file covers it. Comments and the insides of string
literals are never read as code.

Exit status: 0 when every finding is covered, 1 when one is not or an
"allow:" entry covers nothing (it would hide the next write in its place),
2 on a usage or allow-list error.
"""

import argparse
import bisect
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.cxx', '.h', '.hh', '.hpp', '.hxx', '.inc')

# ---------------------------------------------------------------------------
# Source text: comments and literals
# ---------------------------------------------------------------------------

IDENT_CHARS = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_')
BLANKED_DIRECTIVES = {'include', 'include_next', 'import', 'pragma', 'error', 'warning', 'line', 'ident'}
LITERAL_PREFIXES = {'L', 'u', 'U', 'u8', 'R', 'LR', 'uR', 'UR', 'u8R'}


def _blank(chars, start, end):
    for k in range(start, end):
        if chars[k] != '\n':
            chars[k] = ' '


class Source:
    """One file: `code` has comments, literal prefixes and the insides of
    literals blanked (positions and lines kept); `shown` has only the
    comments blanked. `literals` maps the offset of a literal's opening
    quote to its raw contents; `directive` is true at offsets inside a
    preprocessor line that is kept."""

    def __init__(self, text):
        self.text = text
        code = list(text)
        shown = list(text)
        self.literals = {}
        self.directive_spans = []
        n = len(text)
        i = 0
        line_start = True
        while i < n:
            c = text[i]
            if c == '\n':
                line_start = True
                i += 1
                continue
            if c in ' \t\r\f\v':
                i += 1
                continue
            if c == '/' and i + 1 < n and text[i + 1] == '/':
                end = text.find('\n', i)
                end = n if end < 0 else end
                # A comment line ending in a backslash goes on.
                while end < n and text[end - 1] == '\\':
                    nxt = text.find('\n', end + 1)
                    end = n if nxt < 0 else nxt
                _blank(code, i, end)
                _blank(shown, i, end)
                i = end
                continue
            if c == '/' and i + 1 < n and text[i + 1] == '*':
                end = text.find('*/', i + 2)
                end = n if end < 0 else end + 2
                _blank(code, i, end)
                _blank(shown, i, end)
                i = end
                continue
            if c == '#' and line_start:
                end = i
                while True:
                    nl = text.find('\n', end)
                    if nl < 0:
                        end = n
                        break
                    if nl > 0 and text[nl - 1] == '\\':
                        end = nl + 1
                        continue
                    end = nl
                    break
                m = re.match(r'#\s*(\w+)', text[i:end])
                name = m.group(1) if m else ''
                if name in BLANKED_DIRECTIVES:
                    _blank(code, i, end)
                    _blank(shown, i, end)
                    i = end
                    continue
                # Kept (a macro may write a file), but its literals and
                # comments are handled by the loop below.
                self.directive_spans.append((i, end))
                line_start = False
                i += 1
                continue
            line_start = False
            if c == '"' or (c == "'" and not self._digit_separator(text, i)):
                prefix_start = i
                while prefix_start > 0 and text[prefix_start - 1] in IDENT_CHARS:
                    prefix_start -= 1
                prefix = text[prefix_start:i]
                if prefix not in LITERAL_PREFIXES:
                    prefix_start, prefix = i, ''
                if c == '"' and prefix.endswith('R'):
                    open_paren = text.find('(', i + 1)
                    delim = text[i + 1:open_paren] if open_paren >= 0 else ''
                    close = text.find(')' + delim + '"', open_paren + 1) if open_paren >= 0 else -1
                    end = n if close < 0 else close + len(delim) + 2
                    value = text[open_paren + 1:close] if close >= 0 else text[i + 1:]
                else:
                    k = i + 1
                    while k < n and text[k] != c and text[k] != '\n':
                        k += 2 if text[k] == '\\' else 1
                    end = min(k + 1, n)
                    value = text[i + 1:k]
                self.literals[i] = value
                _blank(code, prefix_start, i)
                _blank(code, i + 1, end - 1)
                i = end
                continue
            i += 1
        self.code = ''.join(code)
        self.shown = ''.join(shown)
        self.line_starts = [0] + [m.end() for m in re.finditer('\n', text)]

    @staticmethod
    def _digit_separator(text, i):
        # 1'000'000: a quote inside a number.
        k = i
        while k > 0 and (text[k - 1] in IDENT_CHARS or text[k - 1] in ".'"):
            k -= 1
        return k < i and text[k].isdigit()

    def line_of(self, offset):
        return bisect.bisect_right(self.line_starts, offset)

    def line_text(self, line):
        start = self.line_starts[line - 1]
        end = self.text.find('\n', start)
        return self.text[start:end if end >= 0 else len(self.text)]

    def in_directive(self, offset):
        for start, end in self.directive_spans:
            if start <= offset < end:
                return True
        return False


TOKEN_RE = re.compile(r"""
    [A-Za-z_][A-Za-z0-9_]*
  | \d[\w.']*
  | "[^"\n]*" | '[^'\n]*'
  | ::|->|\.\.\.|<<=|>>=|<<|>>|&&|\|\||[-+*/%&|^!=<>]=|\+\+|--
  | \S
""", re.VERBOSE)


class Token:
    __slots__ = ('text', 'pos', 'directive', 'value')

    def __init__(self, text, pos, directive, value):
        self.text = text
        self.pos = pos
        self.directive = directive
        self.value = value

    def is_ident(self):
        return self.text[0].isalpha() or self.text[0] == '_'


def tokenize(src):
    tokens = []
    for m in TOKEN_RE.finditer(src.code):
        text = m.group(0)
        value = src.literals.get(m.start()) if text[0] in '"\'' else None
        tokens.append(Token(text, m.start(), src.in_directive(m.start()), value))
    return tokens


# ---------------------------------------------------------------------------
# Structure: brackets, statements, the function each token is in
# ---------------------------------------------------------------------------

KEYWORDS_BEFORE_CALL = {'return', 'case', 'throw', 'else', 'do', 'co_return', 'co_yield', 'co_await',
                        'not', 'and', 'or', 'delete', 'sizeof', 'if', 'while', 'switch', 'for'}
NOT_A_NAME = {'noexcept', 'throw', 'decltype', 'alignas', '__attribute__', '__declspec', 'sizeof',
              'static_assert', 'requires', 'if', 'for', 'while', 'switch', 'catch', 'return'}
ACCESS = {'public', 'private', 'protected', 'signals', 'slots', 'Q_SIGNALS', 'Q_SLOTS'}


class Unit:
    """A tokenized file with matching brackets and, for every token, the
    function (or namespace-level initialiser) it belongs to."""

    def __init__(self, path, text):
        self.path = path
        self.src = Source(text)
        self.tokens = tokenize(self.src)
        self.match = {}
        stack = []
        pairs = {')': '(', ']': '[', '}': '{'}
        for idx, tok in enumerate(self.tokens):
            if tok.text in '([{' and len(tok.text) == 1:
                stack.append(idx)
            elif tok.text in pairs and len(tok.text) == 1:
                # Unbalanced text (a macro) must not break the rest.
                while stack and self.tokens[stack[-1]].text != pairs[tok.text]:
                    stack.pop()
                if stack:
                    opened = stack.pop()
                    self.match[opened] = idx
                    self.match[idx] = opened
        self.in_body = [False] * len(self.tokens)
        self.function = self._functions()

    def _functions(self):
        toks = self.tokens
        owner = [None] * len(toks)
        scopes = []  # (kind, name)
        head = []

        def enclosing_classes():
            return [name for kind, name in scopes if kind == 'class' and name]

        def current():
            for kind, name in reversed(scopes):
                if kind in ('func', 'init'):
                    return name
            return None

        for idx, tok in enumerate(toks):
            owner[idx] = current()
            if tok.directive:
                continue
            inside_body = any(kind in ('func', 'init', 'block') for kind, _ in scopes)
            self.in_body[idx] = inside_body
            t = tok.text
            if t == '{':
                if inside_body:
                    scopes.append(('block', None))
                    continue
                kind, name = self._classify([toks[h] for h in head])
                if kind == 'meminit':
                    scopes.append(('meminit', None))
                    continue
                if kind == 'func':
                    classes = enclosing_classes()
                    if classes and '::' not in name:
                        name = classes[-1] + '::' + name
                    # The head (a constructor's initialisers too) is the function's.
                    for h in head:
                        owner[h] = name
                    for h in range(head[0] if head else idx, idx):
                        owner[h] = name
                scopes.append((kind, name))
                head = []
                owner[idx] = current()
                continue
            if t == '}':
                if scopes:
                    kind, _ = scopes.pop()
                    if kind == 'meminit':
                        head.append(idx)
                        continue
                head = []
                continue
            if inside_body or (scopes and scopes[-1][0] == 'meminit'):
                continue
            if t == ';':
                head = []
            elif t == ':' and head and toks[head[-1]].text in ACCESS:
                head = []
            else:
                head.append(idx)
        return owner

    @staticmethod
    def _classify(head):
        texts = [t.text for t in head]
        if 'namespace' in texts:
            names = [t for t in texts[texts.index('namespace') + 1:] if t[0].isalpha() or t[0] == '_']
            return 'ns', '::'.join(names)
        # Where the top level of the head has parentheses, '=' or a colon.
        depth = 0
        angle = 0
        top_parens = []
        colon_after_paren = False
        seen_paren = False
        has_assign = False
        class_kw = None
        for k, t in enumerate(texts):
            if t in ('(', '['):
                if depth == 0 and t == '(':
                    top_parens.append(k)
                depth += 1
            elif t in (')', ']'):
                depth -= 1
                if depth == 0 and t == ')':
                    seen_paren = True
            elif depth == 0:
                if t == '<' and k > 0 and texts[k - 1] == 'template':
                    angle += 1
                elif t == '>' and angle > 0:
                    angle -= 1
                elif t == '=' and not (k > 0 and texts[k - 1] == 'operator') and angle == 0:
                    has_assign = True
                elif t == ':' and seen_paren:
                    colon_after_paren = True
                elif t in ('class', 'struct', 'union', 'enum') and not seen_paren and class_kw is None:
                    if not (k > 0 and texts[k - 1] == 'enum'):
                        class_kw = (t, k)
        last = texts[-1] if texts else ''
        if colon_after_paren and (last[:1].isalpha() or last[:1] == '_' or last == '>'):
            return 'meminit', None
        if has_assign and not colon_after_paren:
            names = [t for t in texts[:texts.index('=')] if t[:1].isalpha() or t[:1] == '_']
            return 'init', names[-1] if names else None
        if class_kw:
            kw, k = class_kw
            if kw == 'enum':
                return 'other', None
            names = []
            for t in texts[k + 1:]:
                if t in (':', '{'):
                    break
                if (t[:1].isalpha() or t[:1] == '_') and t not in ('final', 'alignas'):
                    names.append(t)
            return 'class', names[-1] if names else None
        if texts[:1] == ['extern'] and not top_parens:
            return 'ns', None
        if top_parens:
            name = None
            for k in top_parens:
                candidate = Unit._name_before(texts, k)
                if candidate and candidate.split('::')[-1] not in NOT_A_NAME:
                    name = candidate
                if colon_after_paren and name:
                    break
            return 'func', name or '?'
        return 'init', None

    @staticmethod
    def _name_before(texts, k):
        j = k - 1
        if j >= 0 and texts[j] == ')' and j >= 1 and texts[j - 1] == '(' and j >= 2 and texts[j - 2] == 'operator':
            parts = ['operator()']
            j -= 3
        elif j >= 0 and (texts[j][:1].isalpha() or texts[j][:1] == '_'):
            parts = [texts[j]]
            j -= 1
            if j >= 0 and texts[j] == '~':
                parts[0] = '~' + parts[0]
                j -= 1
        elif j >= 1 and texts[j - 1] == 'operator':
            parts = ['operator' + texts[j]]
            j -= 2
        else:
            return None
        while j >= 1 and texts[j] == '::' and (texts[j - 1][:1].isalpha() or texts[j - 1][:1] == '_'):
            parts.insert(0, texts[j - 1])
            j -= 2
        return '::'.join(parts)

    # -- helpers over tokens -------------------------------------------------

    def text(self, idx):
        return self.tokens[idx].text if 0 <= idx < len(self.tokens) else ''

    def args(self, open_idx):
        """Top-level arguments of the parenthesis at open_idx, as token index lists."""
        close = self.match.get(open_idx)
        if close is None:
            return []
        out, cur = [], []
        k = open_idx + 1
        while k < close:
            t = self.tokens[k].text
            if t in ('(', '[', '{') and k in self.match:
                cur.extend(range(k, self.match[k] + 1))
                k = self.match[k] + 1
                continue
            if t == ',':
                out.append(cur)
                cur = []
            else:
                cur.append(k)
            k += 1
        if cur or out:
            out.append(cur)
        return out

    def arg_texts(self, arg):
        return [self.tokens[k].text for k in arg]

    def statement(self, idx):
        """The source text of the statement around token idx (comments removed)."""
        toks = self.tokens
        start = idx
        while start > 0 and toks[start - 1].text not in (';', '{', '}'):
            start -= 1
        end = idx
        while end + 1 < len(toks) and toks[end].text not in (';', '{', '}'):
            end += 1
        a = toks[start].pos
        b = toks[end].pos + len(toks[end].text)
        return self.src.shown[a:b]

    def qualifier(self, idx):
        """How the name at idx is reached: ('member', receiver_index) after . or ->,
        ('scope', 'A::B') after A::B::, ('global', '') after a lone ::, or
        ('plain', previous_token_text)."""
        prev = self.text(idx - 1)
        if prev in ('.', '->'):
            return 'member', idx - 2
        if prev == '::':
            parts = []
            j = idx - 1
            while j >= 1 and self.text(j) == '::' and self.is_scope_name(j - 1):
                parts.insert(0, self.text(j - 1))
                j -= 2
            if not parts:
                return 'global', ''
            return 'scope', '::'.join(parts)
        return 'plain', prev

    def is_scope_name(self, idx):
        tok = self.tokens[idx]
        return tok.is_ident() and tok.text not in KEYWORDS_BEFORE_CALL and tok.text not in ('new', 'const')

    def is_call(self, idx):
        """The name at idx followed by '(' is called here (not declared)."""
        if self.text(idx + 1) != '(':
            return False
        how, what = self.qualifier(idx)
        if how == 'member':
            return True
        j = idx
        while self.text(j - 1) == '::':
            j -= 2 if j >= 2 and self.is_scope_name(j - 2) else 1
        before = self.text(j - 1)
        if before and (before[0].isalpha() or before[0] == '_') and before not in KEYWORDS_BEFORE_CALL:
            return False  # a declaration: "int open(...)"
        if before in ('*', '&', '&&') and self.tokens[j - 2].is_ident() and not self.in_body[idx]:
            return False  # "FILE *open(...)" outside a function body
        return True

    def declared_functions(self):
        """Names this file declares or defines as functions of its own."""
        out = set()
        for idx, tok in enumerate(self.tokens):
            if tok.is_ident() and self.text(idx + 1) == '(':
                how, what = self.qualifier(idx)
                if how == 'scope' and what != 'std' and self.function[idx] is None:
                    out.add(tok.text)
                elif how == 'plain' and not self.is_call(idx):
                    out.add(tok.text)
        return out


# ---------------------------------------------------------------------------
# What writes a file
# ---------------------------------------------------------------------------

WRITE_OPEN_FLAGS = {'O_WRONLY', 'O_RDWR', 'O_CREAT', 'O_TRUNC', 'O_APPEND', 'O_TMPFILE'}
QT_WRITE_MODES = {'WriteOnly', 'ReadWrite', 'Append', 'Truncate', 'NewOnly'}
QT_MODE_SCOPES = {'QIODevice', 'QFile', 'QFileDevice', 'QSaveFile', 'QTemporaryFile', 'QIODeviceBase'}
STD_WRITE_MODES = {'out', 'app', 'trunc'}

# Calls of the C library and the system, by argument that decides.
OPEN_CALLS = {'open': 1, 'open64': 1, 'openat': 2, 'openat64': 2, 'shm_open': 1,
              'posix_spawn_file_actions_addopen': 3}
FOPEN_CALLS = {'fopen': 1, 'fopen64': 1, 'freopen': 1, 'freopen64': 1, '_fsopen': 1,
               '_wfopen': 1, '_wfsopen': 1, 'fopen_s': 2, '_wfopen_s': 2}
NAMED_CALLS = {
    'creat': ('create', 'creates a file by name'),
    'creat64': ('create', 'creates a file by name'),
    'mkstemp': ('create', 'creates a temporary file'),
    'mkostemp': ('create', 'creates a temporary file'),
    'mkstemps': ('create', 'creates a temporary file'),
    'mkostemps': ('create', 'creates a temporary file'),
    'tmpfile': ('create', 'creates a temporary file'),
    'tmpfile64': ('create', 'creates a temporary file'),
    'mkfifo': ('create', 'makes a fifo'),
    'mkfifoat': ('create', 'makes a fifo'),
    'mknod': ('create', 'makes a special file'),
    'mknodat': ('create', 'makes a special file'),
    'rename': ('rename', 'renames a file'),
    'renameat': ('rename', 'renames a file'),
    'renameat2': ('rename', 'renames a file'),
    'link': ('link', 'links a file'),
    'linkat': ('link', 'links a file'),
    'symlink': ('link', 'makes a symbolic link'),
    'symlinkat': ('link', 'makes a symbolic link'),
    'truncate': ('truncate', 'truncates a file by name'),
    'truncate64': ('truncate', 'truncates a file by name'),
    'utime': ('stamp', 'stamps a file by name'),
    'utimes': ('stamp', 'stamps a file by name'),
    'lutimes': ('stamp', 'stamps a file by name'),
    'futimesat': ('stamp', 'stamps a file by name'),
    'utimensat': ('stamp', 'stamps a file by name'),
    'chmod': ('chmod', 'changes a file\'s mode by name'),
    'lchmod': ('chmod', 'changes a file\'s mode by name'),
    'fchmodat': ('chmod', 'changes a file\'s mode by name'),
    'chown': ('chmod', 'changes a file\'s owner by name'),
    'lchown': ('chmod', 'changes a file\'s owner by name'),
    'fchownat': ('chmod', 'changes a file\'s owner by name'),
    'sqlite3_open': ('database', 'opens an SQLite database (its files are SQLite\'s)'),
    'sqlite3_open16': ('database', 'opens an SQLite database (its files are SQLite\'s)'),
    'sqlite3_open_v2': ('database', 'opens an SQLite database (its files are SQLite\'s)'),
}
FILESYSTEM_CALLS = {'copy', 'copy_file', 'copy_symlink', 'create_symlink', 'create_directory_symlink',
                    'create_hard_link', 'rename', 'resize_file', 'permissions', 'last_write_time'}
SYS_CALL_RE = re.compile(r'^SYS_(open|openat|openat2|creat|rename|renameat|renameat2|link|linkat|symlink|'
                         r'symlinkat|truncate|utime|utimes|utimensat|futimesat|chmod|fchmodat|chown|fchownat|'
                         r'mknod|mknodat)$')

# Qt: static calls that write by name, and the same as members of a file object.
QT_FILE_STATICS = {'copy', 'rename', 'link', 'resize', 'setPermissions', 'moveToTrash'}
QT_FILE_MEMBERS = QT_FILE_STATICS | {'setFileTime'}
SETTINGS_WRITES = {'setValue', 'remove', 'clear', 'sync', 'beginWriteArray'}
LOG_APPENDERS = {'FileAppender', 'RollingFileAppender', 'DailyRollingFileAppender'}
LOG_CONFIGURATORS = {'PropertyConfigurator', 'SimpleConfigurator'}

# What a declared name holds, by its type.
TYPE_KINDS = {
    'QFile': 'file', 'QSaveFile': 'file', 'QTemporaryFile': 'file', 'QFileDevice': 'file',
    'QSettings': 'settings',
    'QDir': 'dir',
    'ofstream': 'ofstream', 'wofstream': 'ofstream', 'basic_ofstream': 'ofstream',
    'fstream': 'fstream', 'wfstream': 'fstream', 'basic_fstream': 'fstream',
    'filebuf': 'fstream', 'wfilebuf': 'fstream', 'basic_filebuf': 'fstream',
    'QBuffer': 'memory', 'QTcpSocket': 'memory', 'QSslSocket': 'memory', 'QUdpSocket': 'memory',
    'QLocalSocket': 'memory', 'QAbstractSocket': 'memory', 'QProcess': 'memory', 'QNetworkReply': 'memory',
    'QSerialPort': 'memory',
    'QSqlDatabase': 'database',
    'QImage': 'image', 'QPixmap': 'image', 'QPicture': 'image',
}
CONSTRUCTED_WRITERS = {
    'QSaveFile': ('create', 'QSaveFile writes a file by name'),
    'QTemporaryFile': ('create', 'QTemporaryFile creates a file'),
    'QLockFile': ('create', 'QLockFile creates a file'),
    'ofstream': ('stream', 'std::ofstream writes a file by name'),
    'wofstream': ('stream', 'std::ofstream writes a file by name'),
    'basic_ofstream': ('stream', 'std::ofstream writes a file by name'),
    'QImageWriter': ('create', 'QImageWriter writes a file by name'),
    'QPdfWriter': ('create', 'QPdfWriter writes a file by name'),
    'QTextDocumentWriter': ('create', 'QTextDocumentWriter writes a file by name'),
}


class Finding:
    def __init__(self, unit, idx, kind, message):
        self.path = unit.path
        self.line = unit.src.line_of(unit.tokens[idx].pos)
        self.function = unit.function[idx]
        self.kind = kind
        self.message = message
        self.statement = unit.statement(idx)
        self.source_line = unit.src.line_text(self.line).strip()
        self.entry = None

    def where(self):
        return '%s:%d%s' % (self.path, self.line, ' (in %s)' % self.function if self.function else '')


def is_ident_text(t):
    return bool(t) and (t[0].isalpha() or t[0] == '_')


def declared_names(unit):
    """name -> set of kinds, from declarations and assignments of this file."""
    names = {}
    toks = unit.tokens
    n = len(toks)

    def add(name, kind):
        names.setdefault(name, set()).add(kind)

    for k, tok in enumerate(toks):
        kind = TYPE_KINDS.get(tok.text)
        if not kind:
            continue
        j = k + 1
        # A template argument: unique_ptr<QFile> name, QPointer<QSaveFile> name.
        if unit.text(k - 1) in ('<', ','):
            depth = 0
            while j < n and not (toks[j].text == '>' and depth == 0):
                if toks[j].text == '<':
                    depth += 1
                elif toks[j].text == '>':
                    depth -= 1
                elif toks[j].text in (';', '{', '}', '(', ')'):
                    break
                j += 1
            if j < n and toks[j].text == '>':
                j += 1
            elif j < n and toks[j].text == '>>':
                j += 1
        while j < n and toks[j].text in ('*', '&', '&&', 'const', '>', '>>'):
            j += 1
        if j < n and toks[j].is_ident() and unit.text(j + 1) in ('(', '{', ';', '=', ',', ')', '[', ':'):
            add(toks[j].text, kind)
        # name = new Type(...), name = std::make_unique<Type>(...)
        prev = unit.text(k - 1)
        if prev == 'new' or (prev == '<' and unit.text(k - 2) in ('make_unique', 'make_shared')):
            j = k - 2 if prev == 'new' else k - 3
            while j >= 0 and toks[j].text == '::' or (j >= 0 and toks[j].text == 'std'):
                j -= 1
            if j >= 1 and toks[j].text == '=' and toks[j - 1].is_ident():
                add(toks[j - 1].text, kind)
            if j >= 0 and toks[j].text == '(' and j >= 1 and toks[j - 1].is_ident():
                add(toks[j - 1].text, kind)  # member(new QFile(...)) in an initialiser list
    return names


def receiver_kinds(unit, names, recv_idx):
    """Kinds of the object before '.' or '->' at recv_idx + 1."""
    t = unit.text(recv_idx)
    if t == ')' and recv_idx in unit.match:
        opened = unit.match[recv_idx]
        maker = unit.text(opened - 1)
        if maker in TYPE_KINDS:
            return {TYPE_KINDS[maker]}
        return set()
    if t == ']':
        return set()
    if is_ident_text(t):
        return names.get(t, set())
    return set()


def mode_tokens(unit, arg_indices):
    words = set()
    for k in arg_indices:
        words.add(unit.tokens[k].text)
    return words


def inside_stream_constructor(unit, idx):
    """The token at idx is an argument of QDataStream/QTextStream(&bytes, mode)."""
    k = idx
    while k >= 0:
        if unit.tokens[k].text == '(' and k in unit.match and unit.match[k] > idx:
            before = unit.text(k - 1)
            if before in ('QDataStream', 'QTextStream', 'QBuffer'):
                return True
            if is_ident_text(before) and unit.text(k - 2) in ('QDataStream', 'QTextStream'):
                return True
            return False
        k -= 1
    return False


def enclosing_open_call(unit, idx):
    k = idx
    while k >= 0:
        if unit.tokens[k].text == '(' and k in unit.match and unit.match[k] > idx:
            if unit.text(k - 1) == 'open':
                return k
            k -= 1
            continue
        k -= 1
    return None


def null_device(unit, arg):
    texts = unit.arg_texts(arg)
    if 'nullDevice' in texts:
        return True
    return len(arg) == 1 and unit.tokens[arg[0]].value == '/dev/null'


def scan_unit(unit, names, own_functions):
    findings = []
    toks = unit.tokens

    def flag(idx, kind, message):
        findings.append(Finding(unit, idx, kind, message))

    for k, tok in enumerate(toks):
        t = tok.text
        if not tok.is_ident():
            continue
        nxt = unit.text(k + 1)
        how, what = unit.qualifier(k)

        # --- the C library and the system --------------------------------
        plain_call = how == 'global' or (how == 'scope' and what == 'std') \
            or (how == 'plain' and t not in own_functions)
        if plain_call and unit.is_call(k):
            args = unit.args(k + 1)
            path_at = 2 if t == 'posix_spawn_file_actions_addopen' else 1 if t.endswith('at') else 0
            if (t in OPEN_CALLS or t in FOPEN_CALLS) and len(args) > path_at and null_device(unit, args[path_at]):
                continue
            if t in OPEN_CALLS:
                at = OPEN_CALLS[t]
                words = set()
                for a in args:
                    words |= mode_tokens(unit, a)
                if t == 'open' and how == 'plain' and (words & QT_MODE_SCOPES or len(args) <= at):
                    # QIODevice::open of the object itself
                    if words & QT_WRITE_MODES:
                        flag(k, 'qt-open', 'opened for writing (%s)' % ', '.join(sorted(words & QT_WRITE_MODES)))
                    continue
                flags = mode_tokens(unit, args[at]) if len(args) > at else set()
                if flags & WRITE_OPEN_FLAGS:
                    flag(k, 'open', '%s() opens a file for writing or creates one' % t)
                elif not any(w.startswith('O_RDONLY') for w in flags):
                    flag(k, 'open', '%s() with flags this check cannot read' % t)
                continue
            if t in FOPEN_CALLS:
                at = FOPEN_CALLS[t]
                mode = None
                if len(args) > at and len(args[at]) == 1 and toks[args[at][0]].value is not None:
                    mode = toks[args[at][0]].value
                if mode is None:
                    flag(k, 'open', '%s() with a mode this check cannot read' % t)
                elif set(mode) & set('wa+'):
                    flag(k, 'open', '%s(..., "%s") opens a file for writing' % (t, mode))
                continue
            if t in NAMED_CALLS:
                kind, message = NAMED_CALLS[t]
                flag(k, kind, '%s(): %s' % (t, message))
                continue
            if t == 'syscall' and args and args[0] and SYS_CALL_RE.match(toks[args[0][0]].text):
                flag(k, 'syscall', 'syscall(%s) writes by name' % toks[args[0][0]].text)
                continue
        if how == 'scope' and (what.endswith('filesystem') or what == 'fs') and t in FILESYSTEM_CALLS \
                and nxt == '(':
            if t != 'last_write_time' or len(unit.args(k + 1)) > 1:
                flag(k, 'filesystem', 'std::filesystem::%s() writes by name' % t)
            continue

        # --- constructed writers ------------------------------------------
        if t in CONSTRUCTED_WRITERS and how != 'member':
            kind, message = CONSTRUCTED_WRITERS[t]
            prev = unit.text(k - 1)
            made = (prev == 'new' or nxt in ('(', '{')
                    or (is_ident_text(nxt) and unit.text(k + 2) in ('(', '{', ';', '='))
                    or (prev == '<' and unit.text(k - 2) in ('make_unique', 'make_shared')))
            if unit.text(k - 1) in ('class', 'struct', 'friend') or nxt == '::':
                made = False
            if made:
                flag(k, kind, message)
            continue
        if t in LOG_APPENDERS and how != 'member':
            prev = unit.text(k - 1)
            made = prev == 'new' or nxt == '(' or (is_ident_text(nxt) and unit.text(k + 2) in ('(', '{'))
            if made:
                flag(k, 'log', 'log4cpp::%s opens its log file by name' % t)
            continue
        if t == 'configure' and how == 'scope' and what.split('::')[-1] in LOG_CONFIGURATORS:
            flag(k, 'log', '%s::configure makes file appenders by name' % what.split('::')[-1])
            continue

        # --- Qt -------------------------------------------------------------
        if how == 'scope' and what in QT_MODE_SCOPES and t in QT_WRITE_MODES:
            opener = enclosing_open_call(unit, k)
            if opener is None and not inside_stream_constructor(unit, k):
                flag(k, 'qt-open', '%s::%s outside a read-only open' % (what, t))
            continue
        if how == 'scope' and what in ('QFile', 'QFileDevice', 'QSaveFile', 'QTemporaryFile') \
                and t in QT_FILE_STATICS and nxt == '(':
            flag(k, 'qt-call', '%s::%s() writes by name' % (what, t))
            continue
        if how == 'member' and nxt == '(':
            kinds = receiver_kinds(unit, names, what)
            if t == 'open':
                args = unit.args(k + 1)
                words = set()
                for a in args:
                    words |= mode_tokens(unit, a)
                qt_write = words & QT_WRITE_MODES
                std_write = words & STD_WRITE_MODES
                descriptor = len(args) >= 2 and not (mode_tokens(unit, args[0]) & (QT_WRITE_MODES | {'ReadOnly'}))
                if 'ofstream' in kinds:
                    flag(k, 'stream', 'std::ofstream opened by name')
                elif 'fstream' in kinds and (std_write or not (words & {'in'})):
                    flag(k, 'stream', 'std::fstream opened for writing by name')
                elif kinds and kinds <= {'memory', 'database', 'settings', 'dir', 'image'}:
                    pass
                elif descriptor and 'file' in kinds:
                    pass  # QFile::open(fd or FILE*, ...): the descriptor was opened elsewhere
                elif qt_write and not descriptor:
                    flag(k, 'qt-open', 'opened for writing (%s)' % ', '.join(sorted(qt_write)))
                elif 'file' in kinds and not qt_write and 'ReadOnly' not in words:
                    flag(k, 'qt-open', 'a file opened with a mode this check cannot read')
                continue
            if t in QT_FILE_MEMBERS and ('file' in kinds or t == 'setFileTime'):
                flag(k, 'qt-call', '%s() on a file writes by name' % t)
                continue
            if t == 'rename' and 'dir' in kinds:
                flag(k, 'qt-call', 'QDir::rename() renames by name')
                continue
            if t in SETTINGS_WRITES and 'settings' in kinds:
                flag(k, 'settings', 'QSettings::%s() writes the settings file' % t)
                continue
            if t == 'setDatabaseName' and ('database' in kinds or not kinds):
                flag(k, 'database', 'a database file opened by the SQL driver')
                continue
            if t in ('setStandardOutputFile', 'setStandardErrorFile') and not any(
                    null_device(unit, a) for a in unit.args(k + 1)[:1]):
                flag(k, 'process', '%s(): a child writes a file by name' % t)
                continue
            if t == 'setCacheDirectory':
                flag(k, 'create', 'a disk cache writes its own files')
                continue
            if t == 'save' and 'image' in kinds:
                flag(k, 'create', 'an image saved by name')
                continue
    return findings


# ---------------------------------------------------------------------------
# The allow-list
# ---------------------------------------------------------------------------

class ListError(Exception):
    pass


class Entry:
    def __init__(self, status, path, line):
        self.status = status  # 'allow' or 'pending'
        self.path = path
        self.line = line
        self.fields = {}
        self.used = 0

    def get(self, key):
        return self.fields.get(key, '')

    def covers(self, finding):
        if self.path.endswith('/'):
            if not finding.path.startswith(self.path):
                return False
        elif finding.path != self.path:
            return False
        where = self.get('in')
        if where:
            fn = finding.function or ''
            if not (fn == where or fn.endswith('::' + where)):
                return False
        kinds = self.get('kind').split()
        if kinds and finding.kind not in kinds:
            return False
        text = self.get('text')
        if text and squash(text) not in squash(finding.statement):
            return False
        return True

    def describe(self):
        out = '%s %s' % (self.status, self.path)
        if self.get('in'):
            out += ' in ' + self.get('in')
        if self.get('kind'):
            out += ' (kind ' + self.get('kind') + ')'
        if self.get('text'):
            out += ' at "%s"' % self.get('text')
        return out


def squash(text):
    return re.sub(r'\s+', '', text)


class Config:
    def __init__(self):
        self.scan = []
        self.skip = []
        self.entries = []


KEYS = {'scan': {'why'}, 'skip': {'why'},
        'allow': {'in', 'kind', 'text', 'why'},
        'pending': {'in', 'kind', 'text', 'writes', 'use', 'why'}}
REQUIRED = {'scan': set(), 'skip': {'why'}, 'allow': {'why'}, 'pending': {'in', 'writes', 'use'}}


def read_config(path):
    config = Config()
    blocks = []
    block = None
    last_key = None
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if line.lstrip().startswith('#'):
                continue
            if not line.strip():
                block = None
                continue
            if line[0] in ' \t':
                if block is None or last_key is None:
                    raise ListError('%s:%d: a continuation line outside an entry' % (path, number))
                block[2][last_key] += ' ' + line.strip()
                continue
            m = re.match(r'([a-z]+):\s*(.*)$', line)
            if not m:
                raise ListError('%s:%d: expected "key: value"' % (path, number))
            key, value = m.group(1), m.group(2).strip()
            if block is None:
                if key not in KEYS:
                    raise ListError('%s:%d: an entry starts with scan:, skip:, allow: or pending:' % (path, number))
                block = (key, number, {key: value})
                blocks.append(block)
            else:
                if key not in KEYS[block[0]]:
                    raise ListError('%s:%d: "%s:" does not belong to a %s: entry' % (path, number, key, block[0]))
                if key in block[2]:
                    raise ListError('%s:%d: "%s:" twice in one entry' % (path, number, key))
                block[2][key] = value
            last_key = key
    for status, number, fields in blocks:
        missing = REQUIRED[status] - set(fields)
        if missing:
            raise ListError('%s:%d: a %s: entry needs %s' % (
                path, number, status, ', '.join(sorted(k + ':' for k in missing))))
        if not fields[status]:
            raise ListError('%s:%d: %s: names nothing' % (path, number, status))
        if status == 'scan':
            config.scan.extend(fields['scan'].split())
        elif status == 'skip':
            config.skip.extend(fields['skip'].split())
        else:
            entry = Entry(status, fields[status], number)
            entry.fields = fields
            config.entries.append(entry)
    if not config.scan:
        raise ListError('%s: no scan: folders' % path)
    return config


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

def source_files(root, config):
    files = []
    for folder in config.scan:
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            raise ListError('scan: %s is not a folder of %s' % (folder, root))
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, '/')
            if skipped(rel_dir + '/', config):
                dirnames[:] = []
                continue
            for name in sorted(filenames):
                rel = rel_dir + '/' + name
                if name.endswith(SOURCE_SUFFIXES) and not skipped(rel, config):
                    files.append(rel)
    return files


def skipped(rel, config):
    for pattern in config.skip:
        if fnmatch.fnmatchcase(rel, pattern) or fnmatch.fnmatchcase('/' + rel, pattern):
            return True
    return False


def local_includes(text):
    return re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.MULTILINE)


def run(root, config):
    files = source_files(root, config)
    by_name = {}
    for rel in files:
        by_name.setdefault(os.path.basename(rel), []).append(rel)
    texts = {}

    def read(rel):
        if rel not in texts:
            with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
                texts[rel] = f.read()
        return texts[rel]

    units = {}

    def unit_of(rel):
        if rel not in units:
            units[rel] = Unit(rel, read(rel))
        return units[rel]

    findings = []
    for rel in files:
        unit = unit_of(rel)
        names = declared_names(unit)
        own_functions = unit.declared_functions()
        # Members and types come from the headers the file includes.
        for inc in local_includes(read(rel)):
            here = os.path.normpath(os.path.join(os.path.dirname(rel), inc)).replace(os.sep, '/')
            candidates = [here] if here in texts or here in files else by_name.get(os.path.basename(inc), [])
            for header in candidates:
                if header in files:
                    for name, kinds in declared_names(unit_of(header)).items():
                        names.setdefault(name, set()).update(kinds)
                    own_functions |= unit_of(header).declared_functions()
        findings.extend(scan_unit(unit, names, own_functions))
    for finding in findings:
        for entry in config.entries:
            if entry.covers(finding):
                finding.entry = entry
                entry.used += 1
                break
    return files, findings


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(
        description='Fails when shipped code writes, creates, renames, links or stamps a file other than '
                    'through support/safe_file, outside the places the allow-list names.')
    parser.add_argument('--root', default=os.path.dirname(here), help='the source tree (default: this one)')
    parser.add_argument('--allow', help='the allow-list (default: ROOT/scripts/file_writes.allow)')
    parser.add_argument('--list', action='store_true', help='print every finding with the entry that covers it')
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    allow = args.allow or os.path.join(root, 'scripts', 'file_writes.allow')
    try:
        config = read_config(allow)
        files, findings = run(root, config)
    except (ListError, OSError) as e:
        print('check_file_writes: %s' % e, file=sys.stderr)
        return 2

    bad = [f for f in findings if f.entry is None]
    pending = [f for f in findings if f.entry is not None and f.entry.status == 'pending']
    unused = [e for e in config.entries if e.used == 0]
    if args.list:
        for f in findings:
            status = f.entry.describe() if f.entry else 'NOT ALLOWED'
            print('%s: [%s] %s\n    %s\n    -> %s' % (f.where(), f.kind, f.message, f.source_line, status))
    for f in bad:
        print('%s: [%s] %s\n    %s' % (f.where(), f.kind, f.message, f.source_line))
    for e in unused:
        if e.status == 'allow':
            print('%s:%d: %s covers nothing: remove it' % (allow, e.line, e.describe()))
        else:
            print('%s:%d: note: %s covers nothing any more: remove it' % (allow, e.line, e.describe()))
    failed = bad or any(e.status == 'allow' for e in unused)
    print('check_file_writes: %d files, %d writes: %d allowed, %d pending, %d not through SafeFile%s' % (
        len(files), len(findings), len(findings) - len(bad) - len(pending), len(pending), len(bad),
        '' if not failed else ' - FAILED'))
    if bad:
        print('Open, create, rename or stamp the file through support/safe_file (safe_file.h), or add the place '
              'to %s with the reason it cannot.' % os.path.relpath(allow, root))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
