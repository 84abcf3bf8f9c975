#!/usr/bin/python3
"""The write check on small trees of its own and on a copy of this one."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), 'check_file_writes.py')
TREE = os.path.dirname(os.path.dirname(HERE))

spec = importlib.util.spec_from_file_location('check_file_writes', SCRIPT)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

PLANTED = textwrap.dedent('''
    void plantedWrite(const QString& path)
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
    }
''')

# (name, code in a function body of dialogs/x.cpp, kind found or None)
CASES = [
    # Qt files
    ('QFile write', 'QFile f(p); f.open(QIODevice::WriteOnly);', 'qt-open'),
    ('QFile append', 'QFile f(p); f.open(QFile::Append);', 'qt-open'),
    ('QFile by pointer', 'auto* f = new QFile(p); f->open(QIODevice::ReadWrite);', 'qt-open'),
    ('QFile temporary', 'QFile(p).open(QIODevice::WriteOnly | QIODevice::Truncate);', 'qt-open'),
    ('QFile mode unknown', 'QFile f(p); f.open(mode);', 'qt-open'),
    ('mode kept aside', 'const auto mode = QIODevice::WriteOnly; use(mode);', 'qt-open'),
    ('device of unknown type', 'device->open(QIODevice::WriteOnly);', 'qt-open'),
    ('in a macro', '\n#define SAVE(f) f.open(QIODevice::WriteOnly)\n', 'qt-open'),
    ('QSaveFile', 'QSaveFile s(p);', 'create'),
    ('QSaveFile made', 'm_file = new QSaveFile(p);', 'create'),
    ('QTemporaryFile', 'QTemporaryFile t;', 'create'),
    ('QLockFile', 'QLockFile lock(p);', 'create'),
    ('QFile::copy', 'QFile::copy(a, b);', 'qt-call'),
    ('QFile::rename', 'QFile::rename(a, b);', 'qt-call'),
    ('QFile::link', 'QFile::link(a, b);', 'qt-call'),
    ('QFile::resize', 'QFile::resize(p, 0);', 'qt-call'),
    ('QFile::setPermissions', 'QFile::setPermissions(p, QFile::ReadOwner);', 'qt-call'),
    ('QFile member rename', 'QFile f(p); f.rename(q);', 'qt-call'),
    ('setFileTime', 'f.setFileTime(t, QFileDevice::FileModificationTime);', 'qt-call'),
    ('QDir::rename', 'QDir().rename(a, b);', 'qt-call'),
    ('QSettings write', 'QSettings s(p, QSettings::IniFormat); s.setValue("a", 1);', 'settings'),
    ('QSettings made', 'auto* s = new QSettings(p, QSettings::IniFormat); s->sync();', 'settings'),
    ('QSqlDatabase', 'QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE"); db.setDatabaseName(p);', 'database'),
    ('child output', 'QProcess process; process.setStandardOutputFile(p);', 'process'),
    # the C library, the system, std
    ('ofstream', 'std::ofstream out(p);', 'stream'),
    ('fstream out', 'std::fstream io; io.open(p, std::ios::out);', 'stream'),
    ('fopen w', 'FILE* f = fopen(p, "w");', 'open'),
    ('std::fopen ab', 'FILE* f = std::fopen(p, "ab");', 'open'),
    ('fopen r+', 'FILE* f = fopen(p, "r+");', 'open'),
    ('fopen mode unknown', 'FILE* f = fopen(p, mode);', 'open'),
    ('open for writing', 'int fd = ::open(p, O_WRONLY | O_CREAT, 0644);', 'open'),
    ('open flags unknown', 'int fd = open(p, flags);', 'open'),
    ('openat', 'int fd = openat(d, n, O_RDWR);', 'open'),
    ('creat', 'creat(p, 0644);', 'create'),
    ('rename', 'rename(a, b);', 'rename'),
    ('::renameat', 'return ::renameat(d, a, d, b) == 0;', 'rename'),
    ('std::rename', 'std::rename(a, b);', 'rename'),
    ('link', 'link(a, b);', 'link'),
    ('symlink', 'symlink(a, b);', 'link'),
    ('truncate', 'truncate(p, 0);', 'truncate'),
    ('utime', 'utime(p, &t);', 'stamp'),
    ('utimes', 'utimes(p, t);', 'stamp'),
    ('utimensat', 'utimensat(d, n, ts, 0);', 'stamp'),
    ('chmod', 'if (chmod(p, 0644) != 0) return;', 'chmod'),
    ('mkstemp', 'int fd = mkstemp(name);', 'create'),
    ('mkfifo', 'mkfifo(p, 0600);', 'create'),
    ('raw system call', 'syscall(SYS_renameat2, d, a, d, b, 0);', 'syscall'),
    ('filesystem copy', 'std::filesystem::copy_file(a, b);', 'filesystem'),
    ('filesystem stamp', 'std::filesystem::last_write_time(p, t);', 'filesystem'),
    ('sqlite3_open', 'sqlite3_open(p, &db);', 'database'),
    ('log file appender', 'auto* a = new log4cpp::RollingFileAppender("r", "x.log");', 'log'),
    ('log file object', 'log4cpp::FileAppender appender("f", path);', 'log'),
    ('log configuration', 'log4cpp::PropertyConfigurator::configure(path);', 'log'),
    ('after a digit separator', 'int n = 1\'000; FILE* f = fopen(p, "w");', 'open'),
    # what is not a write by name
    ('comment', '// QFile f(p); f.open(QIODevice::WriteOnly);\n/* fopen(p, "w"); rename(a, b); */', None),
    ('string', 'const char* s = "f.open(QIODevice::WriteOnly); rename(a, b); fopen(p, \\"w\\")";', None),
    ('raw string', 'const char* s = R"x(rename(a, b); fopen(p, "w"))x";', None),
    ('char literals', 'char q = \'"\'; char r = \'\\\'\'; int x = 1;', None),
    ('read-only QFile', 'QFile f(p); f.open(QIODevice::ReadOnly | QIODevice::Text);', None),
    ('stream over bytes', 'QDataStream ds(&bytes, QIODevice::WriteOnly);', None),
    ('text over a string', 'QTextStream ts(&text, QIODevice::WriteOnly);', None),
    ('buffer', 'QBuffer b; b.open(QIODevice::WriteOnly);', None),
    ('QSettings read', 'QSettings s(p, QSettings::IniFormat); x = s.value("a");', None),
    ('open read-only', 'int fd = ::open(p, O_RDONLY | O_CLOEXEC);', None),
    ('fopen read', 'FILE* f = fopen(p, "rb");', None),
    ('remote rename', 'm_ftp->rename(a, b);', None),
    ('string truncate', 'str.truncate(3);', None),
    ('through SafeFile', 'int fd = SafeFile::openAt(dir, n, O_WRONLY);', None),
    ('by descriptor', 'QFile f; f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);', None),
    ('descriptor calls', '::write(fd, b, n); ::ftruncate(fd, 0); ::futimens(fd, t); ::fchmod(fd, 0600);', None),
    ('removal and folders', '::unlink(p); QFile::remove(p); QDir().mkpath(p); ::mkdir(p, 0700);', None),
    ('null device', 'int fd = open("/dev/null", O_WRONLY);', None),
    ('null device for a child', 'QProcess process; process.setStandardOutputFile(QProcess::nullDevice());', None),
    ('shared memory', 'm.attach(QSharedMemory::ReadWrite);', None),
    ('read-only fstream', 'std::fstream in; in.open(p, std::ios::in | std::ios::binary);', None),
    ('appender by type', 'auto* a = dynamic_cast<log4cpp::FileAppender*>(x);', None),
]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def run_script(root, *extra):
    done = subprocess.run([sys.executable, SCRIPT, '--root', root] + list(extra),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return done.returncode, done.stdout


class SmallTree(unittest.TestCase):
    """One file, one case: what is found, and where the allow-list lets it be."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='write-check-')
        self.addCleanup(shutil.rmtree, self.root)

    def findings(self, body, header=''):
        write(self.root, 'scripts/file_writes.allow', 'scan: dialogs\n')
        if header:
            write(self.root, 'dialogs/x.h', header)
        write(self.root, 'dialogs/x.cpp', '%s\nvoid f()\n{\n%s\n}\n' % (
            '#include "x.h"' if header else '', body))
        config = check.read_config(os.path.join(self.root, 'scripts/file_writes.allow'))
        return check.run(self.root, config)[1]

    def test_cases(self):
        for name, body, kind in CASES:
            with self.subTest(name):
                kinds = [f.kind for f in self.findings(body)]
                if kind is None:
                    self.assertEqual(kinds, [], body)
                else:
                    self.assertIn(kind, kinds, body)

    def test_member_of_a_header(self):
        found = self.findings('m_file.open(mode);', header='class A\n{\n    QFile m_file;\n};\n')
        self.assertEqual([(f.kind, f.function) for f in found], [('qt-open', 'f')])

    def test_function_names(self):
        write(self.root, 'scripts/file_writes.allow', 'scan: dialogs\n')
        write(self.root, 'dialogs/x.cpp', textwrap.dedent('''
            namespace {
            struct Local { int a{1}; };
            }
            Foo::Foo(int a)
                : m_a(a)
                , m_b{a}
            {
                rename(x, y);
            }
            bool Foo::operator==(const Foo& o) const { return ::rename(x, y) == 0; }
            class Bar : public Base
            {
            public:
                void inlineOne() { std::rename(x, y); }
            };
            const auto kLambda = [](int a) { rename(x, y); };
        '''))
        config = check.read_config(os.path.join(self.root, 'scripts/file_writes.allow'))
        found = check.run(self.root, config)[1]
        self.assertEqual([f.function for f in found],
                         ['Foo::Foo', 'Foo::operator==', 'Bar::inlineOne', 'kLambda'])

    def test_allow_list(self):
        write(self.root, 'dialogs/a.cpp', 'void Keep::save()\n{\n    rename(a, b);\n}\nvoid other()\n{\n'
                                          '    rename(c, d);\n}\n')
        cases = [
            ('not listed', '', 1),
            ('whole folder', 'allow: dialogs/\nwhy: test\n', 0),
            ('one function', 'allow: dialogs/a.cpp\nin: save\nwhy: test\n', 1),
            ('both functions', 'allow: dialogs/a.cpp\nin: Keep::save\nwhy: test\n\n'
                               'pending: dialogs/a.cpp\nin: other\nwrites: d\nuse: SafeFile::renameAt\n', 0),
            ('by text', 'allow: dialogs/a.cpp\ntext: rename(a,  b)\nwhy: test\n\n'
                        'allow: dialogs/a.cpp\ntext: rename(c, d)\nwhy: test\n', 0),
            ('by kind', 'allow: dialogs/a.cpp\nkind: stamp\nwhy: test\n', 1),
            ('an allow that covers nothing', 'allow: dialogs/\nwhy: test\n\nallow: dialogs/b.cpp\nwhy: gone\n', 1),
            ('a pending that covers nothing', 'allow: dialogs/\nwhy: test\n\npending: dialogs/b.cpp\nin: x\n'
                                              'writes: x\nuse: y\n', 0),
        ]
        for name, entries, status in cases:
            with self.subTest(name):
                write(self.root, 'scripts/file_writes.allow', 'scan: dialogs\n\n' + entries)
                code, out = run_script(self.root)
                self.assertEqual(code, status, out)

    def test_bad_lists(self):
        for name, text in [('no scan', 'allow: x/\nwhy: y\n'),
                           ('no reason', 'scan: dialogs\n\nallow: dialogs/\n'),
                           ('pending without its replacement', 'scan: dialogs\n\npending: dialogs/a.cpp\nin: f\n'
                                                               'writes: x\n'),
                           ('unknown key', 'scan: dialogs\n\nallow: dialogs/\nwhy: y\nbecause: z\n'),
                           ('missing folder', 'scan: nowhere\n')]:
            with self.subTest(name):
                os.makedirs(os.path.join(self.root, 'dialogs'), exist_ok=True)
                write(self.root, 'scripts/file_writes.allow', text)
                code, out = run_script(self.root)
                self.assertEqual(code, 2, out)

    def test_help(self):
        for option in ('-h', '--help'):
            done = subprocess.run([sys.executable, SCRIPT, option], stdout=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(done.returncode, 0)
            self.assertIn('usage:', done.stdout)


class ThisTree(unittest.TestCase):
    """A copy of this tree's checked sources and allow-list."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='write-check-tree-')
        config = check.read_config(os.path.join(TREE, 'scripts', 'file_writes.allow'))
        for rel in check.source_files(TREE, config):
            os.makedirs(os.path.dirname(os.path.join(cls.root, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(TREE, rel), os.path.join(cls.root, rel))
        os.makedirs(os.path.join(cls.root, 'scripts'))
        shutil.copyfile(os.path.join(TREE, 'scripts', 'file_writes.allow'),
                        os.path.join(cls.root, 'scripts', 'file_writes.allow'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def plant(self, rel):
        path = os.path.join(self.root, rel)
        with open(path, encoding='utf-8') as f:
            before = f.read()
        self.addCleanup(write, self.root, rel, before)
        write(self.root, rel, before + PLANTED)
        lines = (before + PLANTED).split('\n')
        return max(k for k, line in enumerate(lines, 1) if 'file.open(QIODevice::WriteOnly)' in line)

    def test_passes_as_it_is(self):
        code, out = run_script(self.root)
        self.assertEqual(code, 0, out)

    def test_fails_on_a_planted_qfile_write(self):
        planted = {rel: self.plant(rel) for rel in (
            'dialogs/messagebox/src/qor_messagebox_dialog.cpp', 'transfer/src/brov_c.cpp',
            'platform/process/process_layer.cpp', 'support/qor_types/qor_types.cpp')}
        code, out = run_script(self.root)
        self.assertEqual(code, 1, out)
        for rel, line in planted.items():
            self.assertIn('%s:%d (in plantedWrite): [qt-open]' % (rel, line), out)
        self.assertIn('%d not through SafeFile' % len(planted), out)

    def test_passes_on_a_write_in_an_allowed_place(self):
        self.plant('support/safe_file/safe_file.cpp')
        code, out = run_script(self.root)
        self.assertEqual(code, 0, out)


if __name__ == '__main__':
    unittest.main(verbosity=1)
