// The page's peer link under Node: a fake RTCPeerConnection whose channels open, close and
// carry messages when the test says so, a manual clock, and the real transfer engines.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

import * as T from '../../src/transfer.js';
import * as A from '../../src/acked-transfer.js';
import * as S from '../../src/received-store.js';
import * as L from '../../src/peer-link.js';
import { manualClock } from '../lib/manual-clock.mjs';

const tick = () => new Promise((r) => setImmediate(r));
// Objects made inside the page modules' context, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

class FakeChannel {
  constructor(label, options = {}) {
    this.label = label;
    this.options = options;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.sent = [];
    this.failSends = false;
  }

  send(data) {
    if (this.readyState !== 'open' || this.failSends) throw new Error('InvalidStateError');
    this.sent.push(typeof data === 'string' ? JSON.parse(data) : data);
  }

  open() {
    this.readyState = 'open';
    this.onopen?.();
  }

  close() {
    this.readyState = 'closed';
    this.onclose?.();
  }

  receive(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
}

// Negotiation steps resolve at once unless named in `refuse`.
class FakePeerConnection {
  constructor(config) {
    this.config = config;
    this.iceConnectionState = 'new';
    this.channels = [];
    this.closed = false;
    this.refuse = new Set();
    this.localDescription = null;
    this.remoteDescription = null;
    this.candidates = [];
  }

  createDataChannel(label, options) {
    if (this.refuse.has(label)) throw new Error(`no ${label}`);
    const channel = new FakeChannel(label, options);
    this.channels.push(channel);
    return channel;
  }

  channel(label) {
    return this.channels.find((c) => c.label === label);
  }

  async step(name, value) {
    if (this.refuse.has(name)) throw new Error(`${name} refused`);
    return value;
  }

  createOffer() { return this.step('createOffer', { type: 'offer', sdp: 'our offer' }); }
  createAnswer() { return this.step('createAnswer', { type: 'answer', sdp: 'our answer' }); }
  async setLocalDescription(d) { this.localDescription = await this.step('setLocalDescription', d); }
  async setRemoteDescription(d) { this.remoteDescription = await this.step('setRemoteDescription', d); }
  async addIceCandidate(c) { this.candidates.push(await this.step('addIceCandidate', c)); }

  close() {
    this.closed = true;
    for (const channel of this.channels) channel.readyState = 'closed';
  }

  setIce(state) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }
}

class FakeDescription {
  constructor(init) {
    if (init === null || typeof init !== 'object') throw new TypeError('not a description');
    Object.assign(this, init);
  }
}

// A link as the page makes it, with everything it reports written down.
function makeLink({ initiator = true, offer = null, fast = true, protocols = [], setup = () => {} } = {}) {
  const clock = manualClock();
  const record = { ended: [], opened: 0, messages: [], started: [], files: [], signals: [], logs: [] };
  let pc = null;
  const world = {
    RTCPeerConnection: class extends FakePeerConnection {
      constructor(config) {
        super(config);
        pc = this;
        setup(this);
      }
    },
    RTCSessionDescription: FakeDescription,
    RTCIceCandidate: FakeDescription,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    now: clock.now,
    log: (what, error) => record.logs.push([what, error.message]),
  };
  const digest = (bytes) => crypto.webcrypto.subtle.digest('SHA-256', bytes);
  let link = null;
  link = new L.PeerLink({
    initiator,
    offer,
    iceServers: [{ urls: 'stun:example.test' }],
    signal: (name, body) => record.signals.push([name, body]),
    transfers: {
      fast: fast ? {
        protocol: T.PROTOCOL, label: T.CHANNEL_LABEL, id: T.CHANNEL_ID,
        create: (channel, events) => new T.FastTransfers({ channel, store: S.createMemoryStore(), digest, events, world: clock }),
      } : null,
      acked: (channels, events) => new A.AckedTransfers({ link: channels, events, world: clock }),
    },
    protocols,
    events: {
      opened: () => { record.opened += 1; },
      ended: (cause) => record.ended.push(cause),
      message: (message) => record.messages.push(message),
      // As the page does: the chosen engine takes the file at once.
      startFile: (file, protocol) => {
        record.started.push([file.name, protocol]);
        if (protocol === L.ACKED) link.acked.send(file, `file-${file.name}`);
        else link.fast.send(file, `file-${file.name}`);
      },
      fileOffered: (info, protocol) => record.files.push(['offered', info.transferId, protocol]),
      fileProgress: () => {},
      fileEnded: (direction, transferId, state) => record.files.push([direction, transferId, state]),
    },
    world,
  });
  const started = link.start();
  const control = () => pc.channel('controlChannel');
  const data = () => pc.channel('dataChannel');
  const openLink = () => {
    control().open();
    data().open();
  };
  return { link, pc, clock, record, started, control, data, openLink };
}

const file = (name, size = 100000) => Object.assign(new Blob([new Uint8Array(size)]), { name });

describe('peer link', () => {
  test('page file is ASCII with CRLF line ends', () => {
    const text = fs.readFileSync(path.join(repo, 'src', 'peer-link.js'), 'latin1');
    assert.ok(/^[\x00-\x7f]*$/.test(text));
    assert.ok(!/(^|[^\r])\n/.test(text) && text.endsWith('\r\n'));
  });

  // Each row feeds events in order to a link (opened first unless `closedLink`), and names
  // the cause it ends with and the event that ended it (null: still running after all).
  // goodbye / closing: "session_end" arrives; hint: the service says "peer-left";
  // ice:X: the ICE state becomes X; close: a channel closes; limit: the open limit passes.
  const ENDINGS = [
    { open: true, events: ['goodbye'], cause: 'peer', at: 0 },
    { open: true, events: ['closing'], cause: 'closed', at: 0 },
    { open: true, events: ['hint', 'goodbye'], cause: 'peer', at: 1 },
    { open: true, events: ['hint', 'ice:disconnected'], cause: 'left', at: 1 },
    { open: true, events: ['hint', 'ice:failed'], cause: 'left', at: 1 },
    { open: true, events: ['hint', 'ice:closed'], cause: 'left', at: 1 },
    { open: true, events: ['ice:disconnected', 'hint'], cause: 'left', at: 1 },
    // A restarted server says "peer-left" while the link still answers: the session goes on.
    { open: true, events: ['hint', 'ice:connected', 'ice:checking'], cause: null },
    { open: true, events: ['hint', 'ice:connected', 'close'], cause: 'left', at: 2 },
    // Without the hint an ICE hiccup is no ending; a live link never gives up on ICE.
    { open: true, events: ['ice:disconnected', 'ice:failed', 'limit'], cause: null },
    { open: true, events: ['ice:disconnected', 'close'], cause: 'lost', at: 1 },
    { open: true, events: ['close'], cause: 'lost', at: 0 },
    // Hint while only one channel is still open: the session ended with the peer leaving.
    { open: true, events: ['close-data', 'hint'], cause: 'lost', at: 0 },
    { open: 'live-one-closed', events: ['hint'], cause: 'left', at: 0 },
    // A link that never opened.
    { open: false, events: ['ice:checking', 'ice:failed'], cause: 'failed', at: 1 },
    { open: false, events: ['ice:disconnected', 'hint'], cause: 'failed', at: 1 },
    { open: false, events: ['limit'], cause: 'failed', at: 0 },
    { open: false, events: ['close'], cause: 'lost', at: 0 },
  ];

  test('ending: goodbye, peer-left hint and ICE state decide the cause', async () => {
    for (const row of ENDINGS) {
      const { link, pc, clock, record, control, data, openLink } = makeLink();
      if (row.open) openLink();
      if (row.open === 'live-one-closed') {
        // The data channel's close event has not come yet when the news arrives.
        data().readyState = 'closed';
      }
      let endedAt = null;
      row.events.forEach((event, index) => {
        if (event === 'goodbye') control().receive({ type: 'session_end' });
        else if (event === 'closing') control().receive({ type: 'session_end', closing: true });
        else if (event === 'hint') link.peerLeft();
        else if (event === 'close') control().close();
        else if (event === 'close-data') data().close();
        else if (event === 'limit') clock.advance(L.LINK_OPEN_LIMIT_MS);
        else pc.setIce(event.slice(4));
        if (endedAt === null && record.ended.length > 0) endedAt = index;
      });
      const name = JSON.stringify(row);
      assert.deepEqual(record.ended, row.cause ? [row.cause] : [], name);
      assert.equal(endedAt, row.cause ? row.at : null, name);
      assert.equal(pc.closed, row.cause !== null, name);
      assert.equal(link.closed, row.cause !== null, name);
      assert.equal(record.opened, row.open ? 1 : 0, name);
    }
    await tick();
  });

  test('a closed link reports nothing more: channels, ICE, signaling and negotiation', async () => {
    const { link, pc, record, control, data, started } = makeLink({ initiator: false, offer: { type: 'offer', sdp: 'x' } });
    link.close();
    await started;
    // The answer of a link closed during negotiation is never sent.
    assert.deepEqual(record.signals, []);
    pc.ondatachannel?.({ channel: new FakeChannel('controlChannel') });
    pc.onicecandidate({ candidate: { candidate: 'c' } });
    pc.setIce('failed');
    link.peerLeft();
    link.applyAnswer({ type: 'answer', sdp: 'y' });
    link.addCandidate({ candidate: 'c' });
    assert.equal(control(), undefined);
    assert.equal(data(), undefined);
    assert.equal(link.sayGoodbye(), false);
    link.close();
    assert.deepEqual([record.ended, record.opened, record.signals, pc.candidates, pc.remoteDescription.sdp],
      [[], 0, [], [], 'x']);
    // The same for a link that opened, then closed while its channels still speak.
    const second = makeLink();
    second.openLink();
    second.link.close();
    second.control().readyState = 'open';
    second.control().receive({ type: 'text_message', content: 'late' });
    second.control().close();
    assert.deepEqual([second.record.ended, second.record.messages], [[], []]);
  });

  test('negotiation: offer, answer and candidates go out; a failed step is logged by name', async () => {
    const caller = makeLink();
    await caller.started;
    assert.deepEqual(plain(caller.record.signals), [['offer', { offer: { type: 'offer', sdp: 'our offer' } }]]);
    assert.deepEqual(plain(caller.pc.config), { iceServers: [{ urls: 'stun:example.test' }] });
    caller.pc.onicecandidate({ candidate: { candidate: 'c1' } });
    caller.pc.onicecandidate({ candidate: null });
    assert.deepEqual(plain(caller.record.signals.slice(1)), [['ice-candidate', { candidate: { candidate: 'c1' } }]]);

    const callee = makeLink({ initiator: false, offer: { type: 'offer', sdp: 'their offer' } });
    await callee.started;
    assert.deepEqual(plain(callee.record.signals), [['answer', { answer: { type: 'answer', sdp: 'our answer' } }]]);
    assert.deepEqual(plain(callee.link.descriptions()), { local: 'our answer', remote: 'their offer' });
    // The answerer's channels come announced; it opens once both are there and open.
    const control = new FakeChannel('controlChannel');
    const data = new FakeChannel('dataChannel');
    control.readyState = 'open';
    data.readyState = 'open';
    callee.pc.ondatachannel({ channel: new FakeChannel('somethingElse') });
    callee.pc.ondatachannel({ channel: control });
    assert.equal(callee.record.opened, 0);
    callee.pc.ondatachannel({ channel: data });
    data.onopen();
    assert.equal(callee.record.opened, 1);
    assert.equal(data.binaryType, 'arraybuffer');

    for (const [step, initiator] of [['createOffer', true], ['setLocalDescription', true],
      ['setRemoteDescription', false], ['createAnswer', false]]) {
      const failing = makeLink({ initiator, offer: { type: 'offer', sdp: 'o' }, setup: (pc) => pc.refuse.add(step) });
      await failing.started;
      assert.deepEqual(failing.record.signals, [], step);
      assert.equal(failing.record.logs.length, 1, step);
      assert.match(failing.record.logs[0][0], /offer|answer/, step);
      assert.equal(failing.record.logs[0][1], `${step} refused`);
    }
    // The peer's answer and candidates: malformed or refused ones are logged and change nothing.
    const logs = caller.record.logs;
    caller.link.applyAnswer(null);
    caller.pc.refuse.add('addIceCandidate');
    caller.link.addCandidate({ candidate: 'c2' });
    await tick();
    assert.deepEqual(logs, [['reading the peer\'s answer', 'not a description'],
      ['taking an ICE candidate', 'addIceCandidate refused']]);
  });

  test('announcement: the fast channel exists before the list goes out; more protocols join it', () => {
    const rows = [
      { fast: true, protocols: [], refuse: false, list: ['fast/1'] },
      { fast: true, protocols: ['direct/1'], refuse: false, list: ['fast/1', 'direct/1'] },
      { fast: true, protocols: [], refuse: true, list: [] },
      { fast: false, protocols: [], refuse: false, list: [] },
    ];
    for (const row of rows) {
      const { pc, record, control, openLink } = makeLink({
        fast: row.fast, protocols: row.protocols, setup: (p) => row.refuse && p.refuse.add(T.CHANNEL_LABEL),
      });
      let channelsWhenSent = null;
      const send = control().send.bind(control());
      control().send = (text) => {
        channelsWhenSent ??= pc.channels.map((c) => c.label);
        send(text);
      };
      openLink();
      assert.deepEqual(plain(control().sent), [{ type: 'transfer_protocols', protocols: row.list }], JSON.stringify(row));
      const fastChannel = pc.channel(T.CHANNEL_LABEL);
      if (row.list.includes('fast/1')) {
        assert.deepEqual(channelsWhenSent, ['controlChannel', 'dataChannel', T.CHANNEL_LABEL]);
        assert.deepEqual(plain(fastChannel.options), { negotiated: true, id: T.CHANNEL_ID, ordered: true });
      } else {
        assert.equal(fastChannel, undefined);
      }
      assert.equal(record.logs.length, row.refuse ? 1 : 0);
    }
  });

  test('chosen files wait for the peer\'s list, up to the grace time', () => {
    // peer: what the peer announces (undefined: nothing); fastOpen: our fast channel opened.
    const rows = [
      { peer: ['fast/1'], fastOpen: true, expect: 'fast/1', waited: 0 },
      { peer: ['fast/1', 'direct/1'], fastOpen: true, expect: 'fast/1', waited: 0 },
      // A list without it still waits out the grace time, as a page always has.
      { peer: [], fastOpen: true, expect: null, waited: L.PROTOCOL_GRACE_MS },
      { peer: 'not a list', fastOpen: true, expect: null, waited: L.PROTOCOL_GRACE_MS },
      { peer: undefined, fastOpen: true, expect: null, waited: L.PROTOCOL_GRACE_MS },
      // The peer speaks it, but our channel is not open yet: its opening sends the file.
      { peer: ['fast/1'], fastOpen: false, expect: null, waited: 'open' },
    ];
    for (const row of rows) {
      const { link, pc, clock, record, control, openLink } = makeLink();
      link.sendFile(file('early'));
      assert.deepEqual(record.started, [], 'nothing before the link opens');
      openLink();
      if (row.fastOpen) pc.channel(T.CHANNEL_LABEL).open();
      link.sendFile(file('a'));
      link.sendFile(file('b'));
      if (row.peer !== undefined) control().receive({ type: 'transfer_protocols', protocols: row.peer });
      const name = JSON.stringify(row);
      if (row.expect) {
        assert.deepEqual(record.started, [['a', row.expect], ['b', row.expect]], name);
      } else if (row.waited === 'open') {
        assert.deepEqual(record.started, [], name);
        pc.channel(T.CHANNEL_LABEL).open();
        assert.deepEqual(record.started.map((s) => s[1]), ['fast/1', 'fast/1'], name);
      } else {
        assert.deepEqual(record.started, [], name);
        clock.advance(row.waited - 1);
        assert.deepEqual(record.started, [], name);
        clock.advance(1);
        assert.deepEqual(record.started, [['a', 'acked'], ['b', 'acked']], name);
        // After the grace time a file goes at once.
        link.sendFile(file('c'));
        assert.deepEqual(record.started.at(-1), ['c', 'acked'], name);
      }
      // Ending the link stops the engines' timers.
      link.close();
    }
  });

  test('goodbye: sent only while live, as the window closes too; graceful close waits for it', () => {
    const { link, pc, clock, record, control, openLink } = makeLink();
    assert.equal(link.sayGoodbye(), false);
    openLink();
    control().sent.length = 0;
    assert.equal(link.sayGoodbye(true), true);
    assert.equal(link.sayGoodbye(), true);
    assert.deepEqual(control().sent, [{ type: 'session_end', closing: true }, { type: 'session_end' }]);
    control().failSends = true;
    assert.equal(link.sayGoodbye(), false);
    assert.deepEqual(record.logs, [['sending the goodbye', 'InvalidStateError']]);
    link.close({ graceful: true });
    assert.equal(pc.closed, false);
    clock.advance(L.GOODBYE_GRACE_MS);
    assert.equal(pc.closed, true);
    assert.deepEqual(record.ended, [], 'the page itself ended it: no cause reported');
  });

  test('interrupted: transfers the ending or a failed fast channel cut off are counted', async () => {
    const { link, pc, record, control, data, openLink } = makeLink();
    openLink();
    const fastChannel = pc.channel(T.CHANNEL_LABEL);
    fastChannel.open();
    control().receive({ type: 'transfer_protocols', protocols: ['fast/1'] });
    // A fast file the receiver refuses fails, but the link did not cut it off.
    link.sendFile(file('refused', 10));
    fastChannel.receive({ type: 'file_failed', transfer: 1 });
    assert.equal(link.interrupted, 0);
    // The fast channel breaks under a new file: the engine closes itself.
    fastChannel.failSends = true;
    link.sendFile(file('cut', 300000));
    assert.deepEqual(record.files.filter((f) => f[1] === 'file-cut'), [['sent', 'file-cut', 'failed']]);
    assert.equal(link.interrupted, 1);
    // Acknowledged transfers both ways, then the link ends under them.
    control().receive({ type: 'transfer_protocols', protocols: [] });
    link.peerSpeaksFast = false;
    link.sendFile(file('acked-out', 300000));
    control().receive({ type: 'file_metadata', transferId: 'file-in',
      fileInfo: { name: 'in', size: 500000, type: '', transferId: 'file-in' } });
    assert.deepEqual(record.files.at(-1), ['offered', 'file-in', 'acked']);
    data().close();
    assert.deepEqual(record.ended, ['lost']);
    assert.equal(link.interrupted, 3);
    assert.deepEqual(record.files.slice(-2).map((f) => f[2]), ['cancelled', 'cancelled']);
  });

  test('control messages: registered handlers, the acknowledged engine, then the view', () => {
    const { link, record, control, openLink } = makeLink();
    openLink();
    const rendezvous = [];
    link.onControl('direct_offer', (message) => rendezvous.push(message));
    for (const text of ['not json', '[1,2]', 'null', '"text"']) control().onmessage({ data: text });
    control().onmessage({ data: new ArrayBuffer(4) });
    control().receive({ type: 'direct_offer', port: 1 });
    control().receive({ type: 'text_message', content: 'hi' });
    control().receive({ type: 'something_new' });
    control().receive({ type: 'file_cancel', transferId: 'file-unknown' });
    assert.deepEqual(rendezvous, [{ type: 'direct_offer', port: 1 }]);
    assert.deepEqual(record.messages, [{ type: 'text_message', content: 'hi' }, { type: 'something_new' }]);
    assert.deepEqual([record.ended, link.controlOpen()], [[], true]);
  });
});
