// A stock socket.io client run in another network namespace: events out as JSON lines on stdout,
// commands in as JSON lines on stdin ({"emit": name, "arg": value} or {"disconnect": true}).
// A third argument, JSON, adds client options (auth, extraHeaders).
import readline from 'node:readline';
import { io } from 'socket.io-client';

const [url, transports, extra] = process.argv.slice(2);
const socket = io(url, { timeout: 3000, reconnection: false, ...(transports ? { transports: transports.split(',') } : {}),
  ...(extra ? JSON.parse(extra) : {}) });
const out = (event, ...args) => process.stdout.write(JSON.stringify({ event, args }) + '\n');
socket.onAny((event, ...args) => out(event, ...args));
socket.on('connect', () => out('connect', socket.id));
socket.on('connect_error', (e) => out('connect_error', e.message));
socket.on('disconnect', (reason) => out('disconnect', reason));
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.emit) socket.emit(cmd.emit, cmd.arg);
  if (cmd.disconnect) {
    socket.disconnect();
    setTimeout(() => process.exit(0), 100);
  }
});
setTimeout(() => process.exit(3), 60000).unref();  // never outlive the test
