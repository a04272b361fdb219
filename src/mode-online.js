// Online mode: the public signaling service. Create or join a session by code (typed, or from
// a shared link), the reconnecting while idle, and reaching remembered devices by presence.

import { isolatedName } from './dom.js';
import { createPresence } from './presence.js';
import { setPeer } from './session.js';
import { codeFromHash, readJoinInput, serviceOrigin } from './share-link.js';
import { deviceName } from './view-devices.js';

const SIX_DIGITS = /^[0-9]{6}$/;
// Reconnecting to the public server while the setup view shows: first after 1 s, then
// doubling up to 15 s.
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 15000;
const OFFLINE_TEXT = 'Could not connect to public server. Trying again...';
// The service's answers to a join whose code names no session, and to a code that ran out.
const UNKNOWN_CODE_MESSAGES = ['Session not found. Check the code and try again.', 'Invalid session code.'];
const CODE_EXPIRED_MESSAGE = 'Your session code has expired. Create a new one.';
const CODE_NOT_ACTIVE_TEXT = 'This code is not active. Ask for a new one.';

// `platform`: where the page runs; `sessions`: the session list; `signaling`: the page's
// signaling connection; `setup`, `lan`, `devices`: the views; `attention`: the person's
// notifications; `updateStatus(...parts)`: the status line; `active()`: whether the page is in
// online mode; `identityOpened()`: the promise of this device's identity, once asked for;
// `location`: the page's, whose hash may hold a shared link's code.
function createOnlineMode({
    platform, sessions, signaling, setup, lan, devices, attention, updateStatus, active, identityOpened, location,
}) {
    const { settings } = platform;
    const current = () => sessions.current;

    // ---- Remembered devices online

    const presence = createPresence({
        emit: (name, payload) => {
            if (active()) {
                signaling.emit(name, payload);
            }
        },
        store: () => devices.identity,
        autoAccept: () => devices.autoAccept(),
        busy: () => current().link !== null,
        events: {
            changed: () => showPresence(),
            request: (record) => {
                devices.showRequest(record);
                updateStatus(isolatedName(deviceName(record)), ' asks to connect: accept or decline.');
                attention.message(`${deviceName(record)} asks to connect`);
            },
            requestEnded: () => devices.hideRequest(),
            accepted: (record) => {
                const session = sessions.open();
                setPeer(session, record.name || '', '');
                session.rememberedAs = record;
                updateStatus('Connecting to ', isolatedName(deviceName(record)), '...');
            },
            refused: (message) => updateStatus(message),
            stored: () => devices.refresh(),
        },
    });

    // Which remembered devices are reachable, and this page's own request.
    function showPresence() {
        const online = active();
        devices.setPresence({
            online: online ? presence.onlineIdentities() : new Set(),
            lanNames: online ? new Set() : lan.foundNames(),
            mode: online ? 'online' : 'lan',
            idle: onlineIdle() && signaling.connected,
            asking: presence.askingFor() ? presence.askingFor().identity : null,
        });
        const asking = presence.askingFor();
        if (asking) {
            devices.showWaiting(asking);
        } else {
            devices.hideWaiting();
        }
    }

    function connectToRemembered(identity) {
        if (!serverReachable()) {
            return;
        }
        if (presence.connect(identity)) {
            updateStatus('Asking the other device to connect...');
        }
    }

    // The service has no word for withdrawing a request: a new connection ends it, and the
    // other side is told.
    function cancelAsking() {
        if (!presence.askingFor()) {
            return;
        }
        presence.connectionClosed();
        connectOnline(true);
    }

    // ---- The service's connection

    // While online and not in a session, a lost or refused server connection is tried again
    // with growing pauses; Create, Join or the Online tab try at once.
    let reconnectTimer = null;
    let reconnectDelay = RECONNECT_FIRST_MS;

    function onlineIdle() {
        return active() && current().link === null;
    }

    function scheduleReconnect() {
        clearTimeout(reconnectTimer);
        reconnectTimer = setTimeout(() => {
            if (onlineIdle() && !signaling.connected) {
                connectOnline(false);
            }
        }, reconnectDelay);
        reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
    }

    // A session's link is being made: no reconnecting under it.
    function stopReconnecting() {
        clearTimeout(reconnectTimer);
    }

    function connectOnline(announce) {
        clearTimeout(reconnectTimer);
        if (announce) {
            updateStatus('Connecting to public server...');
        }
        signaling.connect().then((connection) => {
            reconnectDelay = RECONNECT_FIRST_MS;
            setup.showOfflineHint(false);
            updateStatus('Ready. Create or join a session.');
            setup.setButtonsEnabled(true);
            presence.connectionOpened();
            joinLinkedCode();
            connection.on('disconnect', (reason) => {
                if (signaling.isCurrent(connection)) {
                    presence.connectionClosed();
                }
                // The page's own disconnect (a new connection, End Session) is no loss.
                if (reason === 'io client disconnect' || !signaling.isCurrent(connection) || !onlineIdle()) {
                    return;
                }
                // The code shown belonged to that connection: it names nothing now.
                setup.forgetCode();
                setup.setButtonsEnabled(true);
                showOffline();
                scheduleReconnect();
            });
        }, () => {
            if (!active()) {
                return;
            }
            setup.forgetCode();
            showOffline();
            setup.setButtonsEnabled(true);
            scheduleReconnect();
        });
    }

    // Without the public server: the page says so, and points to the LAN where it has one.
    function showOffline() {
        joinPending = false;
        updateStatus(OFFLINE_TEXT);
        setup.showOfflineHint(platform.lan !== null);
    }

    // The page has just come to online mode.
    function enter() {
        setup.switchModeView('online');
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
    }

    // The page goes to LAN mode (or starts it over): reconnecting stops, and the service's
    // connection goes with the code and the presence that lived on it.
    function leave() {
        clearTimeout(reconnectTimer);
        signaling.disconnect();
        setup.forgetCode();
        setup.setButtonsEnabled(true);
        setup.showOfflineHint(false);
        presence.connectionClosed();
    }

    // Without a server connection nothing would answer: say so and try again at once.
    function serverReachable() {
        if (signaling.connected) {
            return true;
        }
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
        return false;
    }

    // ---- Codes

    function createSession() {
        setup.clearNotice();
        if (!serverReachable()) {
            return;
        }
        setup.setButtonsEnabled(false);
        signaling.emit('create-room');
    }

    function roomCreated(code) {
        setup.showCode(code);
        updateStatus('Code created...');
    }

    // The code waits no more: the service forgets it with this connection, and a fresh one
    // is made for the next code.
    function cancelCode() {
        setup.forgetCode();
        signaling.disconnect();
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
    }

    // A page opened by a link joins its code once the service answers, only the first time,
    // and not before this device's identity is open: a link made without it would show a
    // safety number of a certificate that is gone with the session.
    let linkedCode = codeFromHash(location.hash);
    function joinLinkedCode() {
        if (linkedCode === null) {
            return;
        }
        identityOpened().then(() => {
            if (linkedCode === null || !onlineIdle() || !signaling.connected) {
                return;
            }
            const code = linkedCode;
            setup.setJoinCode(code);
            linkedCode = null;
            joinSession(code);
        });
    }

    // A join sent to the service, until it answers: a refusal is about the code typed.
    let joinPending = false;

    function joinSession(text) {
        setup.clearNotice();
        setup.clearJoinMark();
        const { code, origin } = readJoinInput(text);
        if (!SIX_DIGITS.test(code)) {
            updateStatus('Please enter a valid 6-digit code.');
            return;
        }
        // A code names a session only at the service that gave it.
        const ours = serviceOrigin(settings.signalingUrl);
        if (origin !== null && origin !== ours) {
            updateStatus(`That link is for ${origin}, not the service this app uses. Type its 6 digits to try them here.`);
            return;
        }
        if (!serverReachable()) {
            return;
        }
        setup.setButtonsEnabled(false);
        joinPending = true;
        signaling.emit('join-room', code);
    }

    function errorMessage(message) {
        const joining = joinPending;
        joinPending = false;
        setup.setButtonsEnabled(true);
        if (joining && UNKNOWN_CODE_MESSAGES.includes(message)) {
            setup.markJoinCode(CODE_NOT_ACTIVE_TEXT);
            updateStatus(CODE_NOT_ACTIVE_TEXT);
            return;
        }
        if (message === CODE_EXPIRED_MESSAGE) {
            setup.forgetCode();
        }
        updateStatus(message);
    }

    return {
        presence,
        showPresence,
        connectToRemembered,
        cancelAsking,
        enter,
        leave,
        stopReconnecting,
        createSession,
        roomCreated,
        cancelCode,
        joinSession,
        errorMessage,
    };
}

export { createOnlineMode };
