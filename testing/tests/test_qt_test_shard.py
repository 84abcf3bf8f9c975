#!/usr/bin/python3
"""testing/qt_test_shard.py against a stand-in for a Qt Test program: every
function and row runs in exactly one shard, whatever the number of shards,
and a shard that runs less than its share is red."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(os.path.dirname(HERE), "qt_test_shard.py")

# A program that answers -functions and -datatags as Qt Test does, and for
# the functions and rows named on its command line prints Qt Test's result
# lines, recording what it ran (and its TMPDIR) in the file RAN names.
PROGRAM = textwrap.dedent('''\
    #!/usr/bin/python3
    import json, os, sys
    spec = json.load(open(os.environ["SPEC"]))
    cls = "TestStandIn"
    if sys.argv[1:] in (["-functions"], ["-datatags"]):
        # Qt Test lists and calls exit(): the test object's temporary
        # folder stays.
        import tempfile
        tempfile.mkdtemp(prefix="tst_stand_in-")
    if sys.argv[1:] == ["-functions"]:
        for f in spec["functions"]:
            print(f + "()")
        sys.exit(0)
    if sys.argv[1:] == ["-datatags"]:
        for f in spec["functions"]:
            tags = spec["rows"].get(f, [])
            if not tags:
                print(cls, f)
            for t in tags:
                print(cls, f, t)
        sys.exit(0)
    print("********* Start testing of %s *********" % cls)
    print("PASS   : %s::initTestCase()" % cls)
    ran, failed = [], 0
    for arg in sys.argv[1:]:
        f, _, tag = arg.partition(":")
        tags = spec["rows"].get(f, [])
        selected = [tag] if tag else (tags or [None])
        for t in selected:
            if t in spec.get("silent", []):
                continue   # as a row Qt Test cannot select: no result line
            ran.append([f, t])
            word = "FAIL!  : " if t in spec.get("failing", []) else "PASS   : "
            failed += word.startswith("FAIL")
            print("%s%s::%s(%s)%s" % (word, cls, f, t or "", " Compared values are not the same" if failed else ""))
    print("PASS   : %s::cleanupTestCase()" % cls)
    with open(os.environ["RAN"], "a") as out:
        out.write(json.dumps({"units": ran, "tmp": os.environ.get("TMPDIR")}) + "\\n")
    sys.exit(failed)
''')

SPEC = {
    "functions": ["plain", "table", "other", "spaced"],
    "rows": {
        "table": ["a", "b", "c", "d", "e"],
        "other": ["x: with a colon", "y (and brackets)"],
        "spaced": ["one two", "three"],
    },
}


class ShardRunner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.program = os.path.join(self.dir.name, "tst_stand_in")
        with open(self.program, "w") as f:
            f.write(PROGRAM)
        os.chmod(self.program, stat.S_IRWXU)
        self.ran = os.path.join(self.dir.name, "ran.jsonl")
        self.tmp = os.path.join(self.dir.name, "tmp")
        os.mkdir(self.tmp)

    def tearDown(self):
        self.dir.cleanup()

    def run_shard(self, shard, count, spec):
        spec_path = os.path.join(self.dir.name, "spec.json")
        with open(spec_path, "w") as f:
            json.dump(spec, f)
        env = dict(os.environ, SPEC=spec_path, RAN=self.ran, TMPDIR=self.tmp)
        return subprocess.run([sys.executable, RUNNER, str(shard), str(count), self.program],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)

    def runs(self):
        if not os.path.exists(self.ran):
            return []
        with open(self.ran) as f:
            return [json.loads(line) for line in f]

    def test_every_row_runs_once_at_any_count(self):
        everything = sorted([["plain", None]] + [[f, t] for f, tags in SPEC["rows"].items() for t in tags])
        for count in (1, 4):
            with self.subTest(count=count):
                os.path.exists(self.ran) and os.remove(self.ran)
                for shard in range(1, count + 1):
                    done = self.run_shard(shard, count, SPEC)
                    self.assertEqual(done.returncode, 0, done.stdout)
                units = sorted(u for run in self.runs() for u in run["units"])
                self.assertEqual(units, everything)
                self.assertEqual(len(self.runs()), count)   # one process per shard

    def test_rows_added_later_are_shared_out(self):
        grown = json.loads(json.dumps(SPEC))
        grown["functions"].append("added")
        grown["rows"]["table"] += ["f", "g"]
        for shard in (1, 2, 3):
            self.assertEqual(self.run_shard(shard, 3, grown).returncode, 0)
        units = [u for run in self.runs() for u in run["units"]]
        for unit in (["added", None], ["table", "f"], ["table", "g"]):
            self.assertEqual(units.count(unit), 1, unit)

    def test_nothing_is_left_in_the_temporary_folder(self):
        for shard in (1, 2):
            self.assertEqual(self.run_shard(shard, 2, SPEC).returncode, 0)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_empty_share_is_red(self):
        done = self.run_shard(12, 12, SPEC)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("nothing to run", done.stdout)
        self.assertEqual(self.runs(), [])

    def test_a_row_without_result_is_red(self):
        spec = dict(SPEC, silent=["c"])
        codes = [self.run_shard(shard, 2, spec) for shard in (1, 2)]
        red = [d for d in codes if d.returncode != 0]
        self.assertEqual(len(red), 1, [d.stdout for d in codes])
        self.assertIn("table:c", red[0].stdout)

    def test_a_failing_row_is_red(self):
        spec = dict(SPEC, failing=["three"])
        codes = [self.run_shard(shard, 2, spec).returncode for shard in (1, 2)]
        self.assertEqual(sorted(c != 0 for c in codes), [False, True])

    def test_a_repeated_tag_runs_its_function_whole(self):
        spec = json.loads(json.dumps(SPEC))
        spec["rows"]["table"] = ["a", "b", "a"]
        for shard in (1, 2, 3):
            self.assertEqual(self.run_shard(shard, 3, spec).returncode, 0)
        units = [u for run in self.runs() for u in run["units"]]
        self.assertEqual(sorted(t for f, t in units if f == "table"), ["a", "a", "b"])

    def test_each_shard_has_a_temporary_folder_of_its_own(self):
        for shard in (1, 2):
            self.assertEqual(self.run_shard(shard, 2, SPEC).returncode, 0)
        folders = [run["tmp"] for run in self.runs()]
        self.assertEqual(len(set(folders)), 2)
        for folder in folders:
            self.assertEqual(os.path.dirname(folder), self.tmp)
            self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
