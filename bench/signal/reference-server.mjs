// The same pairing rules as dropwave-signal's public mode, on Node's socket.io package: the yardstick.
import crypto from 'node:crypto';
import http from 'node:http';
import { Server } from 'socket.io';

const port = Number(process.argv[2] || 0);
const httpServer = http.createServer();
const io = new Server(httpServer, { cors: { origin: true, credentials: true }, maxHttpBufferSize: 100000 });

const waiting = new Map();  // code -> creator socket
const failed = new Map();   // address -> times of failed joins
const FAILED_PER_MINUTE = 10;

function blocked(address, now) {
  const times = (failed.get(address) || []).filter((t) => now - t < 60000);
  failed.set(address, times);
  return times.length >= FAILED_PER_MINUTE;
}

function fail(address, now) {
  failed.get(address).push(now);
}

io.on('connection', (socket) => {
  const address = socket.handshake.address;
  socket.data.partner = null;
  socket.data.code = null;
  socket.on('create-room', () => {
    if (socket.data.code || socket.data.partner) return socket.emit('error-message', 'You are already in a session.');
    let code;
    do code = String(crypto.randomInt(1000000)).padStart(6, '0'); while (waiting.has(code));
    waiting.set(code, socket);
    socket.data.code = code;
    socket.emit('room-created', code);
  });
  socket.on('join-room', (code) => {
    if (socket.data.code || socket.data.partner) return socket.emit('error-message', 'You are already in a session.');
    const now = Date.now();
    if (blocked(address, now)) return socket.emit('error-message', 'Too many failed attempts. Try again in a minute.');
    if (typeof code !== 'string' || !/^\d{6}$/.test(code)) {
      fail(address, now);
      return socket.emit('error-message', 'Invalid session code.');
    }
    const creator = waiting.get(code);
    if (!creator) {
      fail(address, now);
      return socket.emit('error-message', 'Session not found. Check the code and try again.');
    }
    waiting.delete(code);
    creator.data.code = null;
    creator.data.partner = socket;
    socket.data.partner = creator;
    creator.emit('peer-joined', { peerId: socket.id });
  });
  const relay = (name, field, withFrom) => (arg) => {
    const other = socket.data.partner;
    if (!other || !arg || typeof arg !== 'object' || arg.target !== other.id || !(field in arg)) return;
    other.emit(`${name}-received`, withFrom ? { from: socket.id, [field]: arg[field] } : { [field]: arg[field] });
  };
  socket.on('offer', relay('offer', 'offer', true));
  socket.on('answer', relay('answer', 'answer', false));
  socket.on('ice-candidate', relay('ice-candidate', 'candidate', false));
  socket.on('disconnect', () => {
    if (socket.data.code) waiting.delete(socket.data.code);
    const other = socket.data.partner;
    if (other) {
      other.data.partner = null;
      other.emit('peer-left');
    }
  });
});

httpServer.listen(port, '0.0.0.0', () => console.error(`listening on 0.0.0.0:${httpServer.address().port}`));
process.on('SIGTERM', () => process.exit(0));
