#!/usr/bin/python3
"""pyftpdlib server for the FTP engine's and FTP session's tests, on a loopback address.

Prints "PORT <n>" once it listens (port 0 lets the kernel choose), then
"RECV <hex>" for every command line it receives (the raw bytes, CR LF cut),
so that a test can check exact command sequences. Options script the faults
a test needs.
"""

import argparse
import binascii
import errno
import logging
import socket
import struct
import sys
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--address', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--root', required=True)
    parser.add_argument('--user')
    parser.add_argument('--password')
    parser.add_argument('--stock-opts', action='store_true',
                        help='answer OPTS UTF8 ON as stock pyftpdlib does (501)')
    parser.add_argument('--refuse-epsv', action='store_true')
    parser.add_argument('--masquerade',
                        help='address announced in 227 replies')
    parser.add_argument('--rate', type=int, default=0,
                        help='bytes per second per data connection, so a test can stop a transfer half way')
    parser.add_argument('--list-missing', choices=['550', '450'], default='550',
                        help='reply to LIST of a missing path')
    parser.add_argument('--no-mdtm', action='store_true', help='play a server without MDTM')
    parser.add_argument('--no-size', action='store_true', help='play a server without SIZE')
    parser.add_argument('--cut-after', type=int, default=0,
                        help='reset every data connection once this many bytes have moved, answering 426 '
                             'in the words vsftpd uses for it')
    parser.add_argument('--max-cons', type=int, default=0,
                        help='control connections served at once; more are answered 421 (0: no limit)')
    parser.add_argument('--grow-after-store', action='store_true',
                        help='add bytes to every stored file, as a late writer of a broken upload would')
    parser.add_argument('--space-reply', default='',
                        help='the reply to a store the disk has no room for, or "silent" for none (stock '
                             'pyftpdlib loses the cause and answers "426 None", or nothing at all)')
    parser.add_argument('--answer', action='append', default=[], metavar='CMD[@N]=REPLY',
                        help='answer the first (or Nth) CMD line with REPLY instead of serving it (e.g. a "450" '
                             'to SIZE)')
    parser.add_argument('--close-at', action='append', default=[], metavar='CMD[@N]',
                        help='close the control connection when the first (or Nth) CMD line has arrived (after '
                             'its --answer, if any), as a dying server does')
    parser.add_argument('--cut-unstored', type=int, default=0,
                        help='cut the first upload\'s data connection once this many bytes arrived, storing none '
                             'of them, answering 426 in the words vsftpd uses for it')
    args = parser.parse_args()
    # CMD[@N]=REPLY: the Nth CMD line (the first without N) gets REPLY.
    answers = {}
    for item in args.answer:
        key, reply = item.split('=', 1)
        cmd, nth = (key.split('@') + ['1'])[:2]
        answers[cmd] = (int(nth), reply)
    closeAt = dict((item.split('@') + ['1'])[:2] for item in args.close_at)
    seen = {}
    # What is scripted happens once per server: a retry finds it served.
    done = set()

    # Anonymous writes are what the tests want.
    warnings.filterwarnings('ignore', 'write permissions assigned to anonymous user')
    authorizer = DummyAuthorizer()
    if args.user:
        authorizer.add_user(args.user, args.password or '', args.root, perm='elradfmwMT')
    else:
        authorizer.add_anonymous(args.root, perm='elradfmwMT')

    class Handler(FTPHandler):
        def found_terminator(self):
            raw = b''.join(self._in_buffer)
            sys.stdout.write('RECV %s\n' % binascii.hexlify(raw).decode('ascii'))
            sys.stdout.flush()
            super().found_terminator()

        def pre_process_command(self, line, cmd, arg):
            seen[cmd] = seen.get(cmd, 0) + 1
            scripted = cmd in answers and seen[cmd] == answers[cmd][0] and ('answer', cmd) not in done
            closing = cmd in closeAt and seen[cmd] == int(closeAt[cmd]) and ('close', cmd) not in done
            if scripted:
                done.add(('answer', cmd))
                self.respond(answers[cmd][1])
            if closing:
                done.add(('close', cmd))
                self.close_when_done()
            if not scripted and not closing:
                super().pre_process_command(line, cmd, arg)

        def ftp_OPTS(self, line):
            if not args.stock_opts and line.upper() == 'UTF8 ON':
                self.respond('200 Always in UTF8 mode.')
            else:
                super().ftp_OPTS(line)

        def ftp_EPSV(self, line):
            if args.refuse_epsv:
                self.respond('500 Command "EPSV" not understood.')
            else:
                super().ftp_EPSV(line)

        def ftp_MDTM(self, path):
            if args.no_mdtm:
                self.respond('502 Command "MDTM" not implemented.')
                return
            return super().ftp_MDTM(path)

        def ftp_SIZE(self, path):
            if args.no_size:
                self.respond('502 Command "SIZE" not implemented.')
                return
            return super().ftp_SIZE(path)

        def on_file_received(self, file):
            if args.grow_after_store:
                with open(file, 'ab') as f:
                    f.write(b'late')

        def ftp_LIST(self, path):
            if args.list_missing == '450' and not self.fs.lexists(path):
                self.respond('450 No such file or directory.')
                return
            return super().ftp_LIST(path)

    Handler.authorizer = authorizer
    # A refused log-in is answered at once (the default waits 3 s).
    Handler.auth_failed_timeout = 0.05
    Handler.banner = 'pyftpdlib test peer ready.'
    if args.masquerade:
        Handler.masquerade_address = args.masquerade
    if args.rate > 0:
        dtp = ThrottledDTPHandler
        dtp.read_limit = args.rate
        dtp.write_limit = args.rate
        Handler.dtp_handler = dtp

    if args.space_reply:
        spaceBase = Handler.dtp_handler

        def no_space(err):
            # pyftpdlib wraps the file's error in one of its own.
            cause = err.args[0] if err.args and isinstance(err.args[0], OSError) else err
            return getattr(cause, 'errno', None) in (errno.ENOSPC, errno.EDQUOT)

        class SpaceDTPHandler(spaceBase):
            # A store the disk has no room for fails while data comes in, or
            # at the close, when the file's buffer is flushed. Stock
            # pyftpdlib answers the first with "426 None", stays silent on
            # the second and then spins on the closed file (its log calls
            # fileno() on it): answered here in the words given, or not at
            # all ("silent"), the file let go either way.
            def refused(self):
                try:
                    self.file_obj.close()
                except OSError:
                    pass
                self.file_obj = None
                self.transfer_finished = False
                self._resp = () if args.space_reply == 'silent' else (args.space_reply, logging.info)

            def handle_error(self):
                try:
                    raise
                except OSError as err:
                    if not no_space(err):
                        return super().handle_error()
                self.refused()
                self.close()

            def close(self):
                if not self._closed and self.receive and self.file_obj is not None and not self.file_obj.closed:
                    try:
                        self.file_obj.flush()
                    except OSError as err:
                        if not no_space(err):
                            raise
                        self.refused()
                super().close()

        Handler.dtp_handler = SpaceDTPHandler

    if args.cut_after > 0:
        base = Handler.dtp_handler

        class CuttingDTPHandler(base):
            def cut(self):
                # A reset, not an orderly close, and vsftpd's words: it
                # speaks of its own side ("writing" what the client reads).
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                side = 'reading' if self.receive else 'writing'
                self._resp = ('426 Failure %s network stream.' % side, logging.info)
                self.close()

            def send(self, data):
                left = args.cut_after - self.tot_bytes_sent
                sent = super().send(data[:max(left, 0)]) if left > 0 else 0
                if self.tot_bytes_sent >= args.cut_after and not self._closed:
                    self.cut()
                return sent

            def handle_read(self):
                super().handle_read()
                if self.tot_bytes_received >= args.cut_after and not self._closed:
                    self.cut()

            handle_read_event = handle_read

        Handler.dtp_handler = CuttingDTPHandler
        # Every byte through send(): no sendfile.
        Handler.use_sendfile = False

    if args.cut_unstored > 0:
        unstoredBase = Handler.dtp_handler

        class UnstoringDTPHandler(unstoredBase):
            def handle_read(self):
                if not self.receive or 'unstored' in done:
                    return super().handle_read()
                # Read and dropped: the file gets none of this connection's bytes.
                try:
                    chunk = self.recv(65536)
                except RetryError:
                    return
                self.tot_bytes_received += len(chunk)
                if self.tot_bytes_received >= args.cut_unstored and not self._closed:
                    done.add('unstored')
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                    self._resp = ('426 Failure reading network stream.', logging.info)
                    self.close()

            handle_read_event = handle_read

        Handler.dtp_handler = UnstoringDTPHandler

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    server = FTPServer((args.address, args.port), Handler)
    if args.max_cons:
        # Counted per client address: the tests' clients all come from one,
        # and data connections do not count (they would with max_cons).
        server.max_cons_per_ip = args.max_cons
    sys.stdout.write('PORT %d\n' % server.socket.getsockname()[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == '__main__':
    main()
