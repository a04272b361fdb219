// A signaling service that sits in the middle: it speaks the public service's events to two
// pages, but terminates each page's link on a peer connection of its own (in a Chromium page
// of the test) and copies every channel message across, so chat still flows while each page
// sees the relay's certificate instead of the other page's.
import http from 'node:http';
import { Server } from 'socket.io';

// Runs in the relay page: two peer connections, one toward each victim, bridged by label.
function relayPage() {
  const labels = ['controlChannel', 'dataChannel'];
  const ends = { a: new RTCPeerConnection(), b: new RTCPeerConnection() };
  const channels = { a: {}, b: {} };
  const queued = { a: {}, b: {} };
  const other = { a: 'b', b: 'a' };
  const attach = (side, channel) => {
    channels[side][channel.label] = channel;
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      for (const m of queued[side][channel.label] || []) channel.send(m);
      queued[side][channel.label] = [];
    };
    channel.onmessage = (e) => {
      const to = channels[other[side]][channel.label];
      if (to && to.readyState === 'open') to.send(e.data);
      else (queued[other[side]][channel.label] ||= []).push(e.data);
    };
  };
  for (const side of ['a', 'b']) {
    ends[side].onicecandidate = (e) => { if (e.candidate) window.relaySignal(side, e.candidate.toJSON()); };
  }
  ends.a.ondatachannel = (e) => { if (labels.includes(e.channel.label)) attach('a', e.channel); };
  for (const label of labels) attach('b', ends.b.createDataChannel(label, { ordered: true }));
  window.relay = {
    async answerA(offer) {
      await ends.a.setRemoteDescription(offer);
      const answer = await ends.a.createAnswer();
      await ends.a.setLocalDescription(answer);
      return { type: answer.type, sdp: answer.sdp };
    },
    async offerB() {
      const offer = await ends.b.createOffer();
      await ends.b.setLocalDescription(offer);
      return { type: offer.type, sdp: offer.sdp };
    },
    applyB: (answer) => ends.b.setRemoteDescription(answer),
    add: (side, candidate) => ends[side].addIceCandidate(candidate).catch(() => {}),
  };
}

const CODE = '424242';

// `relay` is a fresh Chromium page (playwright). Resolves with { url, close }.
export async function startMitmSignal(relay) {
  const sockets = {};
  // Page calls in order per side: a candidate never overtakes its description.
  const chains = { a: Promise.resolve(), b: Promise.resolve() };
  const inOrder = (side, fn) => { chains[side] = chains[side].then(fn).catch(() => {}); };
  await relay.exposeFunction('relaySignal', (side, candidate) => {
    sockets[side]?.emit('ice-candidate-received', { candidate });
  });
  await relay.evaluate(relayPage);

  const server = http.createServer();
  const io = new Server(server, { cors: { origin: '*' } });
  io.on('connection', (socket) => {
    socket.on('create-room', () => {
      sockets.a = socket;
      socket.emit('room-created', CODE);
    });
    socket.on('join-room', () => {
      sockets.b = socket;
      sockets.a.emit('peer-joined', { peerId: 'relay' });
      inOrder('b', async () => {
        socket.emit('offer-received', { from: 'relay', offer: await relay.evaluate(() => window.relay.offerB()) });
      });
    });
    socket.on('offer', ({ offer }) => inOrder('a', async () => {
      socket.emit('answer-received', { answer: await relay.evaluate((o) => window.relay.answerA(o), offer) });
    }));
    socket.on('answer', ({ answer }) => inOrder('b', () => relay.evaluate((a) => window.relay.applyB(a), answer)));
    socket.on('ice-candidate', ({ candidate }) => {
      const side = socket === sockets.a ? 'a' : 'b';
      inOrder(side, () => relay.evaluate(([s, c]) => window.relay.add(s, c), [side, candidate]));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { io.close(); server.closeAllConnections?.(); resolve(); }),
  };
}
