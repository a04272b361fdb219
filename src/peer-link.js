// One link to the other page: the peer connection and its channels ("controlChannel" for
// chat and control, "dataChannel" for the acknowledged protocol, the fast protocol's own),
// the announcement of the transfer protocols this page speaks, the goodbye, the rules that
// decide how the link ended, and the files that wait for a protocol. No DOM: the page hands
// in its signaling, its transfer engines and the callbacks of its views.

import { isPlainObject } from './acked-transfer.js';

// How long files chosen right after the link opens wait for the peer's protocol list.
const PROTOCOL_GRACE_MS = 2000;
// A link that has not opened by then will not.
const LINK_OPEN_LIMIT_MS = 20000;
// After the goodbye, the link stays up this long so that the goodbye is delivered.
const GOODBYE_GRACE_MS = 250;
// The name under which files go by the acknowledged protocol, which every peer speaks.
const ACKED = 'acked';
// ICE states in which a peer that the signaling service reported gone is taken as gone.
const GONE_STATES = ['disconnected', 'failed', 'closed'];

function isOpen(channel) {
    return channel !== null && channel.readyState === 'open';
}

// The browser's own parts; tests hand in fakes and a manual clock.
function browserWorld() {
    return {
        RTCPeerConnection: globalThis.RTCPeerConnection,
        RTCSessionDescription: globalThis.RTCSessionDescription,
        RTCIceCandidate: globalThis.RTCIceCandidate,
        setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
        clearTimeout: (timer) => globalThis.clearTimeout(timer),
        now: () => Date.now(),
        log: (what, error) => globalThis.console.warn(`Peer link: ${what} failed:`, error),
    };
}

// `initiator`: this page makes the offer; otherwise `offer` is the peer's.
// `certificates`: the DTLS certificates to use (none: the webview makes a fresh one).
// `signal(name, body)`: sends "offer", "answer" or "ice-candidate" through the signaling
//   service to the peer.
// `transfers.fast`: { protocol, label, id, create(channel, events) } for the fast
//   protocol (null: not spoken); `transfers.acked(link, events)` makes the acknowledged
//   engine on the link's { controlOpen, dataOpen, sendControl, sendData }.
// `protocols`: more protocol names to announce beside the fast one.
// `events`: opened(); ended(cause) with cause "peer" (the peer said goodbye), "closed" (it
//   said goodbye as its window closed), "left" (it left the signaling service and the link
//   stopped answering), "lost" (the link broke without either) or "failed" (it never opened);
//   message(message) for control messages nobody here handles; startFile(file, protocol)
//   when a chosen file's protocol is decided; fileOffered(fileInfo, protocol),
//   fileProgress(direction, key, bytes, total),
//   fileEnded(direction, key, state, code, blob) from the engines (`code` says why);
//   protocols(names) (optional) with the peer's protocol list when it arrives.
class PeerLink {
    constructor({ initiator, offer = null, iceServers = [], certificates = [], signal, transfers, protocols = [], events, world = {} }) {
        this.world = { ...browserWorld(), ...world };
        this.initiator = initiator;
        this.offer = offer;
        this.signal = signal;
        this.events = events;
        this.fastKind = transfers.fast || null;
        this.extraProtocols = protocols.slice();
        // This installation's own certificate, where it has one: the same on every link.
        this.pc = new this.world.RTCPeerConnection(certificates.length > 0 ? { iceServers, certificates } : { iceServers });
        this.controlChannel = null;
        this.dataChannel = null;
        this.fastChannel = null;
        this.fast = null;
        // Both channels have opened: the session is live until the link closes.
        this.live = false;
        this.closed = false;
        // The engines are closed and report nothing more.
        this.retired = false;
        this.ending = false;
        this.peerLeftHint = false;
        // The peer's goodbye, once it came: 'peer', or 'closed' when its window closed.
        this.goodbyeReceived = null;
        // Transfers the end of this link (or of its fast channel) cut off.
        this.interrupted = 0;
        this.peerProtocols = [];
        this.peerSpeaksFast = false;
        this.openedAt = 0;
        this.protocolTimer = null;
        this.pendingFiles = [];
        this.controlHandlers = new Map();
        this.acked = transfers.acked({
            controlOpen: () => isOpen(this.controlChannel),
            dataOpen: () => isOpen(this.dataChannel),
            sendControl: (message) => this.sendControl(message),
            sendData: (buffer) => this.dataChannel.send(buffer),
        }, this.engineEvents(ACKED));
        this.openTimer = this.world.setTimeout(() => {
            if (!this.closed && !this.live) {
                this.finish('failed');
            }
        }, LINK_OPEN_LIMIT_MS);
        this.pc.oniceconnectionstatechange = () => this.onIceState();
        this.pc.onicecandidate = (event) => {
            if (event.candidate && !this.closed) {
                this.signal('ice-candidate', { candidate: event.candidate });
            }
        };
    }

    // ---- Negotiation

    // Makes the offer, or answers the peer's; a step that fails is logged and the
    // channels never open, so the open limit ends the link.
    async start() {
        const pc = this.pc;
        let step = 'creating the channels';
        try {
            if (this.initiator) {
                this.controlChannel = pc.createDataChannel('controlChannel', { ordered: true });
                this.dataChannel = pc.createDataChannel('dataChannel', { ordered: true });
                this.wireChannels();
                step = 'creating the offer';
                const description = await pc.createOffer();
                step = 'setting the local offer';
                await pc.setLocalDescription(description);
                if (!this.closed) {
                    this.signal('offer', { offer: description });
                }
                return;
            }
            pc.ondatachannel = (event) => this.onAnnouncedChannel(event.channel);
            step = 'setting the peer\'s offer';
            await pc.setRemoteDescription(new this.world.RTCSessionDescription(this.offer));
            step = 'creating the answer';
            const answer = await pc.createAnswer();
            step = 'setting the local answer';
            await pc.setLocalDescription(answer);
            if (!this.closed) {
                this.signal('answer', { answer: answer });
            }
        } catch (error) {
            // A link closed meanwhile fails its pending steps by design.
            if (!this.closed) {
                this.world.log(step, error);
            }
        }
    }

    onAnnouncedChannel(channel) {
        if (this.closed) {
            return;
        }
        if (channel.label === 'controlChannel') {
            this.controlChannel = channel;
        } else if (channel.label === 'dataChannel') {
            this.dataChannel = channel;
        } else {
            return;
        }
        if (this.controlChannel && this.dataChannel) {
            this.wireChannels();
            this.openRule();
        }
    }

    applyAnswer(answer) {
        this.applyRemote('the peer\'s answer', () => this.pc.setRemoteDescription(
            new this.world.RTCSessionDescription(answer)));
    }

    addCandidate(candidate) {
        this.applyRemote('an ICE candidate', () => this.pc.addIceCandidate(new this.world.RTCIceCandidate(candidate)));
    }

    // What the peer sent through the signaling service may be malformed (the constructor
    // throws) or refused (the promise rejects); either is logged and changes nothing.
    applyRemote(what, apply) {
        if (this.closed) {
            return;
        }
        try {
            apply().catch((error) => {
                if (!this.closed) {
                    this.world.log(`taking ${what}`, error);
                }
            });
        } catch (error) {
            this.world.log(`reading ${what}`, error);
        }
    }

    // The descriptions whose certificates this link really uses (for its safety number).
    descriptions() {
        const local = this.pc.currentLocalDescription || this.pc.localDescription;
        const remote = this.pc.currentRemoteDescription || this.pc.remoteDescription;
        return { local: local && local.sdp, remote: remote && remote.sdp };
    }

    // ---- Channels

    wireChannels() {
        for (const channel of [this.controlChannel, this.dataChannel]) {
            channel.onopen = () => {
                if (!this.closed) {
                    this.openRule();
                }
            };
            channel.onclose = () => {
                if (!this.closed) {
                    this.finish(this.closeCause());
                }
            };
        }
        this.controlChannel.onmessage = (event) => {
            if (!this.closed) {
                this.handleControl(event.data);
            }
        };
        // Chunks are read as array buffers whatever the webview's default binary type is.
        this.dataChannel.binaryType = 'arraybuffer';
        this.dataChannel.onmessage = (event) => {
            if (!this.closed) {
                this.acked.handleData(event.data);
            }
        };
    }

    openRule() {
        if (this.live || !isOpen(this.controlChannel) || !isOpen(this.dataChannel)) {
            return;
        }
        this.live = true;
        this.world.clearTimeout(this.openTimer);
        this.events.opened();
        if (!this.closed) {
            this.announceProtocols();
        }
    }

    controlOpen() {
        return !this.closed && isOpen(this.controlChannel);
    }

    sendControl(message) {
        this.controlChannel.send(JSON.stringify(message));
    }

    // Control messages of another kind (a third transfer way's rendezvous, say) go to
    // the handler registered for their type.
    onControl(type, handler) {
        this.controlHandlers.set(type, handler);
    }

    handleControl(data) {
        if (typeof data !== 'string') {
            return;
        }
        let message = null;
        try {
            message = JSON.parse(data);
        } catch {
            // Not ours: every page ignores what it cannot read.
            return;
        }
        if (!isPlainObject(message)) {
            return;
        }
        const handler = this.controlHandlers.get(message.type);
        if (message.type === 'transfer_protocols') {
            this.receiveProtocols(message.protocols);
        } else if (message.type === 'session_end') {
            this.goodbyeReceived = message.closing === true ? 'closed' : 'peer';
            this.finish(this.goodbyeReceived);
        } else if (handler) {
            handler(message);
        } else if (!this.acked.handleControl(message)) {
            this.events.message(message);
        }
    }

    // ---- Protocols

    // The fast protocol's channel (negotiated: no signaling needed) is opened before the
    // peer hears which protocols this page speaks, so it can use it as soon as it hears.
    announceProtocols() {
        if (this.fastChannel) {
            return;
        }
        const protocols = [];
        if (this.fastKind) {
            try {
                const kind = this.fastKind;
                const channel = this.pc.createDataChannel(kind.label, { negotiated: true, id: kind.id, ordered: true });
                this.fastChannel = channel;
                this.fast = kind.create(channel, this.engineEvents(kind.protocol));
                channel.onmessage = (event) => {
                    if (!this.closed && this.fast) {
                        this.fast.handleMessage(event.data);
                    }
                };
                channel.onopen = () => {
                    if (!this.closed) {
                        this.startPendingFiles();
                    }
                };
                protocols.push(kind.protocol);
            } catch (error) {
                this.world.log('opening the fast channel', error);
                this.fastChannel = null;
                this.fast = null;
            }
        }
        protocols.push(...this.extraProtocols);
        this.openedAt = this.world.now();
        try {
            this.sendControl({ type: 'transfer_protocols', protocols: protocols });
        } catch (error) {
            // The control channel is closing: its close event ends the link.
            this.world.log('announcing the protocols', error);
            return;
        }
        this.protocolTimer = this.world.setTimeout(() => {
            if (!this.closed) {
                this.startPendingFiles();
            }
        }, PROTOCOL_GRACE_MS);
    }

    receiveProtocols(protocols) {
        if (!Array.isArray(protocols)) {
            this.startPendingFiles();
            return;
        }
        this.peerProtocols = protocols.filter((name) => typeof name === 'string');
        if (this.events.protocols) {
            this.events.protocols(this.peerProtocols);
        }
        if (this.fastKind && this.fast && protocols.includes(this.fastKind.protocol)) {
            this.peerSpeaksFast = true;
        }
        this.startPendingFiles();
    }

    peerSpeaks(protocol) {
        return this.peerProtocols.includes(protocol);
    }

    // ---- Files

    sendFile(file) {
        if (this.closed || !isOpen(this.dataChannel)) {
            return;
        }
        this.pendingFiles.push(file);
        this.startPendingFiles();
    }

    // Chosen files go out by the fast protocol once the peer has said it speaks it; a
    // peer that says nothing within the grace time gets the acknowledged one.
    startPendingFiles() {
        while (this.pendingFiles.length > 0 && !this.closed) {
            const fast = this.peerSpeaksFast && this.fast !== null && isOpen(this.fastChannel);
            const graceLeft = this.world.now() - this.openedAt < PROTOCOL_GRACE_MS;
            if (!fast && this.fast !== null && !this.fast.closed && graceLeft) {
                return;
            }
            const file = this.pendingFiles.shift();
            this.events.startFile(file, fast ? this.fastKind.protocol : ACKED);
        }
    }

    // The engines' callbacks, passed on while the link lasts. A transfer counts as cut off
    // when the link ends under it, or when its engine says "lost" (its channel went).
    engineEvents(protocol) {
        return {
            offered: (fileInfo) => {
                if (!this.retired) {
                    this.events.fileOffered(fileInfo, protocol);
                }
            },
            progress: (...args) => {
                if (!this.retired) {
                    this.events.fileProgress(...args);
                }
            },
            ended: (direction, key, state, code, blob) => {
                if (this.retired) {
                    return;
                }
                if (state !== 'completed' && state !== 'ready' && (this.ending || code === 'lost')) {
                    this.interrupted += 1;
                }
                this.events.fileEnded(direction, key, state, code, blob);
            },
        };
    }

    // ---- Ending

    // Why the link ended when a channel closed with no other word.
    closeCause() {
        if (this.goodbyeReceived) {
            return this.goodbyeReceived;
        }
        return this.peerLeftHint ? 'left' : 'lost';
    }

    onIceState() {
        if (this.closed) {
            return;
        }
        if (!this.live && this.pc.iceConnectionState === 'failed') {
            this.finish('failed');
            return;
        }
        this.checkGone();
    }

    // The signaling service says the peer left. A live link needs the service no more: the
    // news only ends it once the link itself stops answering (a restarted server leaves
    // it be). A link that has not opened is given up: the peer gave up on it.
    peerLeft() {
        if (this.closed) {
            return;
        }
        if (isOpen(this.controlChannel) && isOpen(this.dataChannel)) {
            this.peerLeftHint = true;
            this.checkGone();
            return;
        }
        this.finish(this.live ? 'left' : 'failed');
    }

    checkGone() {
        if (this.peerLeftHint && GONE_STATES.includes(this.pc.iceConnectionState)) {
            this.finish(this.goodbyeReceived || 'left');
        }
    }

    // Tells the peer that this page ends the session (`closing`: its window closes).
    sayGoodbye(closing = false) {
        if (this.closed || !this.live || !isOpen(this.controlChannel)) {
            return false;
        }
        try {
            this.sendControl(closing ? { type: 'session_end', closing: true } : { type: 'session_end' });
            return true;
        } catch (error) {
            this.world.log('sending the goodbye', error);
            return false;
        }
    }

    finish(cause) {
        if (this.closed) {
            return;
        }
        this.close();
        this.events.ended(cause);
    }

    // From here on the link reports nothing; its unfinished transfers end (counted as
    // interrupted) so that nothing of a later link lands in them. `graceful` keeps the
    // connection up a moment for a goodbye just sent.
    close({ graceful = false } = {}) {
        if (this.closed) {
            return;
        }
        this.closed = true;
        this.world.clearTimeout(this.openTimer);
        this.world.clearTimeout(this.protocolTimer);
        const pc = this.pc;
        if (graceful) {
            this.world.setTimeout(() => pc.close(), GOODBYE_GRACE_MS);
        } else {
            pc.close();
        }
        this.ending = true;
        try {
            if (this.fast) {
                this.fast.close();
            }
            this.acked.drop();
        } finally {
            this.ending = false;
            this.retired = true;
        }
        this.fast = null;
        this.fastChannel = null;
        this.peerSpeaksFast = false;
        this.pendingFiles.length = 0;
    }
}

export { PeerLink, ACKED, PROTOCOL_GRACE_MS, LINK_OPEN_LIMIT_MS, GOODBYE_GRACE_MS };
