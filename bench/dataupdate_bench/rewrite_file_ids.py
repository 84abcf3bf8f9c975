#!/usr/bin/python3
"""The test step's rewrite done the plain Python way, for comparison.

Usage: rewrite_file_ids.py DATABASE
Reads every row of tb_files, gives TaskUId and FileId the MD5 of their text
followed by the row's number, and writes the rows back with one executemany
"replace into" in one transaction. Prints the seconds it took.
"""
import hashlib
import sqlite3
import sys
import time

start = time.perf_counter()
db = sqlite3.connect(sys.argv[1])
cursor = db.execute("select * from tb_files")
names = [d[0] for d in cursor.description]
task = names.index("TaskUId")
file = names.index("FileId")
rows = []
for n, row in enumerate(cursor, start=1):
    row = list(row)
    row[task] = hashlib.md5((str(row[task]) + str(n)).encode()).hexdigest()
    row[file] = hashlib.md5((str(row[file]) + str(n)).encode()).hexdigest()
    rows.append(row)
statement = "replace into tb_files (%s) values (%s)" % (
    ", ".join('"%s"' % name for name in names), ", ".join("?" * len(names)))
with db:
    db.executemany(statement, rows)
db.close()
print("%.3f" % (time.perf_counter() - start))
