// The page's connection to a signaling server (the online service, or a LAN sharer's): every
// peer of the moment is met through it, and its news are handed on checked.

import { isPlainObject } from './acked-transfer.js';
import { relayServers } from './ice-servers.js';

const SIGNALING_OPTIONS = { timeout: 3000, reconnection: false };
const RETRY_DELAY_MS = 500;

// `online()`: whether the page is in online mode; `url`: the online service; `events`:
// roomCreated(code), errorMessage(message), peerJoined(connection, data), offer(data),
// joinDeclined(timeout) from the connection of the moment, answer(answer), candidate(candidate),
// peerLeft(); online only, from the connection of the moment: presence(data),
// presenceRequest(data), presenceCancel(data), presenceResult(data) (docs/signaling-presence.md).
function createSignaling({ online, url: serviceUrl, events }) {
    let socket = null;
    // Relay servers the signaling service gave for the session being set up.
    let relays = [];

    function connect(urlOverride = null, auth = null) {
        return new Promise((resolve, reject) => {
            const url = urlOverride || (online() ? serviceUrl : null);
            if (!url) {
                reject(new Error('No URL provided'));
                return;
            }
            if (socket) {
                socket.disconnect();
            }
            relays = [];
            // A fresh options object: the client keeps and amends the one it is given.
            const connection = io(url, auth ? { ...SIGNALING_OPTIONS, auth } : { ...SIGNALING_OPTIONS });
            socket = connection;
            let onConnect = null;
            let onServerReady = null;
            let onConnectError = null;
            const settle = (error) => {
                connection.off('connect', onConnect);
                connection.off('server-ready', onServerReady);
                connection.off('connect_error', onConnectError);
                if (error) {
                    reject(error);
                    return;
                }
                // Registered within the ready event itself: the server may send the next
                // events (a LAN peer's offer) in the same batch, before any promise callback.
                listen(connection);
                resolve(connection);
            };
            onConnect = () => {
                if (online()) {
                    settle(null);
                }
            };
            onServerReady = () => settle(null);
            onConnectError = (error) => settle(error || new Error('connect_error'));
            connection.on('connect', onConnect);
            connection.on('server-ready', onServerReady);
            connection.on('connect_error', onConnectError);
        });
    }

    function listen(connection) {
        if (online()) {
            connection.on('room-created', (code) => events.roomCreated(String(code)));
            connection.on('error-message', (message) => events.errorMessage(String(message)));
            const presenceEvents = {
                presence: 'presence',
                'presence-request': 'presenceRequest',
                'presence-cancel': 'presenceCancel',
                'presence-result': 'presenceResult',
            };
            for (const [name, handler] of Object.entries(presenceEvents)) {
                connection.on(name, (data) => {
                    if (connection === socket && isPlainObject(data) && events[handler]) {
                        events[handler](data);
                    }
                });
            }
        }
        connection.on('ice-servers', (data) => {
            if (online() && connection === socket) {
                relays = relayServers(data);
            }
        });
        connection.on('peer-joined', (data) => {
            if (isPlainObject(data) && typeof data.peerId === 'string') {
                events.peerJoined(connection, data);
            }
        });
        connection.on('offer-received', (data) => {
            if (isPlainObject(data) && typeof data.from === 'string') {
                events.offer(data);
            }
        });
        connection.on('join-declined', (data) => {
            if (connection === socket) {
                events.joinDeclined(isPlainObject(data) && data.reason === 'timeout');
            }
        });
        connection.on('answer-received', (data) => {
            if (isPlainObject(data)) {
                events.answer(data.answer);
            }
        });
        connection.on('ice-candidate-received', (data) => {
            if (isPlainObject(data)) {
                events.candidate(data.candidate);
            }
        });
        connection.on('peer-left', () => events.peerLeft());
    }

    // Up to `attempts` connection attempts, RETRY_DELAY_MS apart, while still wanted.
    function connectWithAttempts(url, attempts, stillWanted, auth = null) {
        return connect(url, auth).catch((error) => {
            if (attempts <= 1 || !stillWanted()) {
                throw error;
            }
            return new Promise((resolve) => {
                setTimeout(resolve, RETRY_DELAY_MS);
            }).then(() => {
                if (!stillWanted()) {
                    throw error;
                }
                return connectWithAttempts(url, attempts - 1, stillWanted, auth);
            });
        });
    }

    function emit(name, payload) {
        if (socket) {
            socket.emit(name, payload);
        }
    }

    function disconnect() {
        if (socket) {
            socket.disconnect();
        }
    }

    return {
        get connected() {
            return Boolean(socket && socket.connected);
        },
        get relays() {
            return relays;
        },
        isCurrent: (connection) => connection === socket,
        connect, connectWithAttempts, emit, disconnect,
    };
}

export { createSignaling };
