#!/usr/bin/python3
"""A disk slower than the network: a FUSE file system that passes every call
through to a backing folder, and holds each write back.

    slow_disk.py BACKING MOUNTPOINT [--rate BYTES_PER_SECOND] [--gate FILE]

--rate: writes go no faster than this, without a burst (each waits until the
writes before it and itself are through at the rate). --gate: while FILE exists, every write
waits (a disk that has stopped). Runs in the foreground until unmounted
(fusermount -u MOUNTPOINT). Files keep their one link and their kind: a
download's checks see the regular file they expect.
"""

import argparse
import errno
import os
import threading
import time

import fusepy as fuse


class SlowDisk(fuse.Operations):
    def __init__(self, root, rate, gate):
        self.root = root
        self.rate = rate
        self.gate = gate
        self.mutex = threading.Lock()
        self.free_at = 0.0   # when the writes so far are through, at the rate

    def _path(self, path):
        return os.path.join(self.root, path.lstrip('/'))

    def _hold(self, size):
        while self.gate and os.path.exists(self.gate):
            time.sleep(0.005)
        if self.rate:
            with self.mutex:
                self.free_at = max(self.free_at, time.monotonic()) + size / self.rate
                due = self.free_at
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path)) if fh is None else os.fstat(fh)
        return {key: getattr(st, key) for key in
                ('st_ino', 'st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime', 'st_mtime', 'st_ctime')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._path(path))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in
                ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files', 'f_flag',
                 'f_frsize', 'f_namemax')}

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fuse.FuseOSError(errno.EACCES)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._path(path), length)
        else:
            os.ftruncate(fh, length)

    def open(self, path, flags):
        return os.open(self._path(path), flags & ~os.O_NONBLOCK)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self._hold(len(data))
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('backing')
    parser.add_argument('mountpoint')
    parser.add_argument('--rate', type=float, default=0)
    parser.add_argument('--gate', default='')
    args = parser.parse_args()
    fuse.FUSE(SlowDisk(os.path.abspath(args.backing), args.rate, args.gate), args.mountpoint,
              foreground=True, nothreads=False, big_writes=True, max_write=131072,
              attr_timeout=0, entry_timeout=0, negative_timeout=0, use_ino=True)


if __name__ == '__main__':
    main()
