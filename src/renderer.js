'use strict';

// The host injects its bridge before any page script runs.
const invoke = window.dropwaveHost.invoke.bind(window.dropwaveHost);
const listen = window.dropwaveHost.event.listen.bind(window.dropwaveHost.event);

const PUBLIC_SIGNALING_SERVER_URL = window.dropwaveHost.settings.signalingUrl;
// The port every LAN sharer serves: the host may name it, 3004 otherwise.
const LOCAL_SIGNALING_PORT = Number.isInteger(window.dropwaveHost.settings.lanPort)
    ? window.dropwaveHost.settings.lanPort : 3004;
// Online links: the STUN server and a fixed relay, where set. LAN links use none: host
// candidates pair on one network, and an offline machine must not look servers up.
const ICE_SERVERS = staticIceServers(window.dropwaveHost.settings);
// Relay entries the signaling service may hand a page for one session.
const RELAY_URL = /^turns?:[^\s,]+$/;
const MAX_RELAY_SERVERS = 4;

const SIGNALING_OPTIONS = { timeout: 3000, reconnection: false };
const LOCAL_SIGNALING_URL = `http://127.0.0.1:${LOCAL_SIGNALING_PORT}`;
// The host's per-run secret: with it, and only with it, this page takes the sharer's seat on
// its own LAN server.
const LAN_SEAT = window.dropwaveHost.settings.lanSeat;
const LAN_CONNECT_ATTEMPTS = 3;
// This device's name as the host knows it: a joiner gives it to the sharer it asks.
const DEVICE_NAME = typeof window.dropwaveHost.settings.deviceName === 'string'
    ? window.dropwaveHost.settings.deviceName : '';
// How long a sharer's person has to accept a device that asks to connect.
const CONSENT_TIMEOUT_MS = 30000;
const LAN_RETRY_DELAY_MS = 500;
const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];
const SIX_DIGITS = /^[0-9]{6}$/;
const PROGRESS_TEXT_INTERVAL_MS = 1000;
const SAFETY_NUMBER_RETRY_MS = 500;
const COPIED_SHOWN_MS = 1500;
// Where the sharer's choice to let verified devices in without asking is kept.
const AUTO_ACCEPT_KEY = 'dropwave-auto-accept-verified';
// Reconnecting to the public server while the setup view shows: first after 1 s, then
// doubling up to 15 s.
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 15000;
const OFFLINE_TEXT = 'Could not connect to public server. Trying again...';
// A peer link that did not open: both pages give up and say so.
const LINK_FAILED_TEXT = 'Could not reach the other device directly. A firewall or network setting may block '
    + 'direct connections; try another network.';
// How long discovery runs before the empty list says that nobody was found yet.
const NOBODY_FOUND_MS = 5000;
const LAN_EMPTY_TEXTS = {
    searching: 'Searching for users...',
    nobody: 'Nobody found yet. Others appear here once they press "Share This Device" on the same network.',
    sharing: 'Others on this network can now find and connect to this device. Devices that share appear here too.',
};
// Which way a file went, where that helps: the tooltip of its item.
const DIRECT_SENT_TITLE = 'Sent straight from this device to the other one';
const DIRECT_RECEIVED_TITLE = 'Received straight from the other device onto this one';
const ENDING_TEXTS = {
    you: 'You ended the session.',
    peer: 'The other person ended the session.',
    left: 'The other person left the session.',
    lost: 'The connection to the other person was lost.',
};
// Addresses from discovery go into a URL: only plain host names, IPv4 and IPv6 literals.
const LAN_HOST = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/;

function staticIceServers(settings) {
    const servers = [];
    if (typeof settings.stunUrl === 'string' && settings.stunUrl !== '') {
        servers.push({ urls: settings.stunUrl });
    }
    if (typeof settings.turnUrl === 'string' && settings.turnUrl !== '') {
        servers.push({ urls: settings.turnUrl, username: settings.turnUsername, credential: settings.turnCredential });
    }
    return servers;
}

function formatFileSize(bytes) {
    if (bytes === 0) {
        return '0 Bytes';
    }
    let unit = 0;
    while (unit < SIZE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) {
        unit += 1;
    }
    // Hundredths from the byte count itself, so a tie such as 1.125 rounds up exactly.
    const hundredths = Math.round((bytes * 100) / 1024 ** unit);
    return `${hundredths / 100} ${SIZE_UNITS[unit]}`;
}

// A typed code as the service wants it: full-width digits become ASCII (NFKC), and blanks
// and dashes people group digits with are dropped. Anything else is left for the check.
function normalizeSessionCode(text) {
    return String(text).normalize('NFKC').replace(/[\s\-\u2010-\u2015\u2212\u30fc]/g, '');
}

// The lasting words for an ended session: who ended it, and what it cut off.
function describeEnding(cause, interrupted) {
    const base = ENDING_TEXTS[cause] || ENDING_TEXTS.lost;
    if (interrupted === 0) {
        return base;
    }
    return `${base} ${interrupted} ${interrupted === 1 ? 'transfer was' : 'transfers were'} interrupted.`;
}

function percentOf(part, whole) {
    return Math.round((part / whole) * 100);
}

const { isPlainObject } = window.DropwaveAckedTransfer;

// The relay entries of an "ice-servers" event that are well formed: TURN URLs with a user
// name and a credential; anything else in it is left out.
function relayServers(payload) {
    if (!isPlainObject(payload) || !Array.isArray(payload.iceServers)) {
        return [];
    }
    const servers = [];
    for (const entry of payload.iceServers.slice(0, MAX_RELAY_SERVERS)) {
        if (!isPlainObject(entry) || typeof entry.username !== 'string' || typeof entry.credential !== 'string') {
            continue;
        }
        const urls = (Array.isArray(entry.urls) ? entry.urls : [entry.urls])
            .filter((url) => typeof url === 'string' && RELAY_URL.test(url));
        if (urls.length > 0) {
            servers.push({ urls, username: entry.username, credential: entry.credential });
        }
    }
    return servers;
}

function makeIcon(classes) {
    const icon = document.createElement('i');
    icon.className = classes;
    return icon;
}

// Format, bidi and control characters let a name pose as other text ("x\u202Efdp.exe" shows
// as "xexe.pdf"): names are shown without them, and each inside an element that isolates it
// from the text around.
const NAME_HIDDEN = /\p{Cf}/gu;
const NAME_BREAKS = /[\p{Cc}\p{Zl}\p{Zp}]/gu;

function shownName(name) {
    return String(name).replace(NAME_HIDDEN, '').replace(NAME_BREAKS, ' ');
}

function isolatedName(name) {
    const element = document.createElement('bdi');
    element.textContent = shownName(name);
    return element;
}

// A failure the page can do nothing about still reaches the console, saying what failed.
function logFailure(what) {
    return (error) => console.warn(`${what} failed:`, error);
}

// Icon, then the text (which carries its own leading blank).
function setIconLabel(element, iconClasses, text) {
    element.replaceChildren(makeIcon(iconClasses), document.createTextNode(text));
}

document.addEventListener('DOMContentLoaded', () => {
    // The link to the other page, while there is one; a link that ended is closed and
    // reports nothing more.
    let peerLink = null;
    let socket = null;
    // Relay servers the signaling service gave for the session being set up.
    let sessionRelays = [];
    let currentMode = 'online';
    let isLanSharing = false;

    const getEl = (id) => document.getElementById(id);
    const setupView = getEl('setup-view');
    const connectedView = getEl('connected-view');
    const statusMessage = getEl('status-message');
    const selectOnlineBtn = getEl('select-online-btn');
    const selectLanBtn = getEl('select-lan-btn');
    const onlineModeView = getEl('online-mode-view');
    const lanModeView = getEl('lan-mode-view');
    const createSessionBtn = getEl('create-session-btn');
    const sessionCodeDisplay = getEl('session-code-display');
    const sessionCodeText = getEl('session-code-text');
    const copyCodeBtn = getEl('copy-code-btn');
    const joinCodeInput = getEl('join-code-input');
    const joinSessionBtn = getEl('join-session-btn');
    const toggleLanShareBtn = getEl('toggle-lan-share-btn');
    const lanSharingStatus = getEl('lan-sharing-status');
    const lanUserList = getEl('lan-user-list');
    const chatHistory = getEl('chat-history');
    const fileInput = getEl('file-input');
    const selectFileBtn = getEl('select-file-btn');
    const folderInput = getEl('folder-input');
    const selectFolderBtn = getEl('select-folder-btn');
    const chatInput = getEl('chat-input');
    const sendMessageBtn = getEl('send-message-btn');
    const endSessionBtn = getEl('end-session-btn');
    const peerNameLine = getEl('peer-name');
    const safetyNumberLine = getEl('safety-number');
    const safetyNumberCode = getEl('safety-number-code');
    const safetyNumberHint = getEl('safety-number-hint');
    const lanConsent = getEl('lan-consent');
    const lanConsentText = getEl('lan-consent-text');
    const lanConsentAccept = getEl('lan-consent-accept');
    const lanConsentDecline = getEl('lan-consent-decline');
    const autoAcceptBox = getEl('auto-accept-verified');
    const rememberedDevices = getEl('remembered-devices');
    const rememberedList = getEl('remembered-list');
    const forgetDevicesBtn = getEl('forget-devices-btn');
    const verifiedBadge = getEl('verified-badge');
    const verifyDeviceBtn = getEl('verify-device-btn');
    const identityWarning = getEl('identity-warning');
    const identityWarningText = getEl('identity-warning-text');
    const identityAcceptBtn = getEl('identity-accept-btn');
    const identityEndBtn = getEl('identity-end-btn');
    const chatContainer = getEl('chat-container');
    const chatInputArea = chatContainer.querySelector('.chat-input-area');
    const endedNotice = getEl('session-ended-notice');
    const endedText = getEl('session-ended-text');
    const showEndedSessionBtn = getEl('show-ended-session-btn');
    const dismissNoticeBtn = getEl('dismiss-notice-btn');
    const endedBar = getEl('session-ended-bar');
    const endedLine = getEl('session-ended-line');
    const backToSetupBtn = getEl('back-to-setup-btn');
    const closeDialog = getEl('close-dialog');
    const closeDialogText = getEl('close-dialog-text');
    const closeStayBtn = getEl('close-stay-btn');
    const closeAnywayBtn = getEl('close-anyway-btn');
    const dropOverlay = getEl('drop-overlay');
    const dropOverlayText = getEl('drop-overlay-text');
    const attention = window.DropwaveAttention.createAttention(window, document.querySelector('.notify-setting input'));

    // File items by direction and key: a sent item by the identifier this page picked, a
    // received one by the key its engine made of the protocol, the link and the transfer.
    const fileItems = { sent: new Map(), received: new Map() };
    let lastTransferStamp = 0;

    // The faster protocol, when both pages speak it: each link makes its engine.
    const {
        FastTransfers, PROTOCOL, CHANNEL_LABEL, CHANNEL_ID, describeProgress, endingText, isFolderInfo,
    } = window.DropwaveTransfer;
    const { PeerLink } = window.DropwavePeerLink;
    const receivedStore = window.DropwaveReceivedStore.whenOpen(window.DropwaveReceivedStore.openReceivedStore());
    // The other side's name and address where known (LAN), and the link whose safety number
    // is shown.
    let peerName = '';
    let peerAddress = '';
    let safetyNumberShownFor = null;
    // A device asking to join this shared device, until its person answers.
    let consentRequest = null;
    // The connected view shows an ended session's history.
    let viewingEndedSession = false;
    // Items of the faster protocol, by key: their Cancel and their saving go to their engine.
    const fastEngines = new Map();
    // The direct path between the two hosts, when both have it: files the person chose in the
    // host's chooser go host to host, the page keeps the items. Files wait here while the
    // rendezvous may still succeed.
    const { DirectTransfers, PROTOCOL: DIRECT_PROTOCOL, HELLO: DIRECT_HELLO } = window.DropwaveDirectTransfer;
    const {
        PROTOCOL: FOLDER_PROTOCOL, folderToSend, isFolderBlob, folderOfMime, foldersOfChosenFiles, readDroppedFolder,
    } = window.DropwaveFolderStream;
    const directTransfers = new DirectTransfers({
        host: { invoke, listen },
        link: {
            sendControl: (message) => peerLink.sendControl(message),
            selectedPair: selectedCandidatePair,
        },
        events: {
            offered: (fileInfo) => onDirectOffered(fileInfo),
            progress: (...args) => onTransferProgress(...args),
            ended: (direction, key, state, code, saveKey) => {
                if (state === 'failed' && code === 'lost') {
                    directCutOff += 1;
                }
                onTransferEnded(direction, key, state, code, saveKey === null ? null : { directKey: saveKey });
            },
            changed: () => startDirectWaiting(),
            folderChosen: (choice) => onHostFolderChosen(choice),
        },
    });
    const directWaiting = [];
    // Direct transfers the end of the current link (or of its connection) cut off.
    let directCutOff = 0;
    const itemClocks = new Map();

    // ---- Status line and views

    // Texts, and elements such as isolated names.
    function updateStatus(...parts) {
        statusMessage.replaceChildren(...parts);
    }

    function showElement(element) {
        element.classList.add('active');
        element.classList.remove('hidden');
    }

    function hideElement(element) {
        element.classList.remove('active');
        element.classList.add('hidden');
    }

    function switchModeView(mode) {
        hideElement(onlineModeView);
        hideElement(lanModeView);
        selectOnlineBtn.classList.remove('active');
        selectLanBtn.classList.remove('active');
        if (mode === 'online') {
            selectOnlineBtn.classList.add('active');
            showElement(onlineModeView);
        } else {
            selectLanBtn.classList.add('active');
            showElement(lanModeView);
        }
    }

    function setSetupButtonsEnabled(enabled) {
        createSessionBtn.disabled = !enabled;
        joinSessionBtn.disabled = !enabled;
    }

    // The connected view, live or (with `ended`) showing an ended session's history.
    function setChatEnded(ended) {
        viewingEndedSession = ended;
        chatContainer.classList.toggle('ended', ended);
        chatInputArea.classList.toggle('hidden', ended);
        endedBar.classList.toggle('hidden', !ended);
    }

    function showConnectedView() {
        setChatEnded(false);
        endedNotice.classList.add('hidden');
        hideElement(setupView);
        showElement(connectedView);
    }

    function showSetupView() {
        hideElement(connectedView);
        showElement(setupView);
        sessionCodeDisplay.classList.add('hidden');
        // A code that served its session, or never will, is never shown again.
        sessionCodeText.textContent = '';
        joinCodeInput.value = '';
        setSetupButtonsEnabled(true);
    }

    function showEndedNotice(cause, interrupted) {
        showNotice(describeEnding(cause, interrupted), true);
    }

    // `withHistory`: the notice offers the ended session's history.
    function showNotice(text, withHistory) {
        endedText.textContent = text;
        endedLine.textContent = text;
        showEndedSessionBtn.classList.toggle('hidden', !withHistory);
        endedNotice.classList.remove('hidden');
    }

    function showEndedSession() {
        setChatEnded(true);
        hideElement(setupView);
        showElement(connectedView);
        scrollHistoryToEnd();
    }

    function leaveEndedSession() {
        hideElement(connectedView);
        showElement(setupView);
    }

    // ---- Signaling

    function connectToSignalingServer(urlOverride = null, auth = null) {
        return new Promise((resolve, reject) => {
            const url = urlOverride || (currentMode === 'online' ? PUBLIC_SIGNALING_SERVER_URL : null);
            if (!url) {
                reject(new Error('No URL provided'));
                return;
            }
            if (socket) {
                socket.disconnect();
            }
            sessionRelays = [];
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
                setupGenericSocketHandlers(connection);
                resolve(connection);
            };
            onConnect = () => {
                if (currentMode === 'online') {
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

    function setupGenericSocketHandlers(connection) {
        if (currentMode === 'online') {
            connection.on('room-created', (code) => {
                sessionCodeText.textContent = String(code);
                sessionCodeDisplay.classList.remove('hidden');
                updateStatus('Code created...');
            });
            connection.on('error-message', (message) => {
                updateStatus(String(message));
                setSetupButtonsEnabled(true);
            });
        }
        connection.on('ice-servers', (data) => {
            if (currentMode === 'online' && connection === socket) {
                sessionRelays = relayServers(data);
            }
        });
        connection.on('peer-joined', (data) => {
            if (!isPlainObject(data) || typeof data.peerId !== 'string') {
                return;
            }
            if (sharingOnLan()) {
                askConsent(connection, data);
                return;
            }
            createPeerConnection(true, data.peerId, null);
        });
        // A shared device makes every offer itself, after its person accepted: an offer sent
        // to it would be a way in without asking.
        connection.on('offer-received', (data) => {
            if (isPlainObject(data) && typeof data.from === 'string' && !sharingOnLan()) {
                createPeerConnection(false, data.from, data.offer);
            }
        });
        connection.on('join-declined', (data) => {
            if (currentMode === 'offline-lan' && !isLanSharing && connection === socket) {
                onJoinDeclined(isPlainObject(data) && data.reason === 'timeout');
            }
        });
        connection.on('answer-received', (data) => {
            if (isPlainObject(data) && peerLink) {
                peerLink.applyAnswer(data.answer);
            }
        });
        connection.on('ice-candidate-received', (data) => {
            if (isPlainObject(data) && peerLink) {
                peerLink.addCandidate(data.candidate);
            }
        });
        // The link decides what the news means for it (a live link outlasts the server).
        connection.on('peer-left', () => {
            if (peerLink) {
                peerLink.peerLeft();
                return;
            }
            updateStatus('Peer has left the session.');
            resetToSetupView('left');
        });
    }

    // ---- Online mode

    // While online and not in a session, a lost or refused server connection is tried again
    // with growing pauses; Create, Join or the Online tab try at once.
    let reconnectTimer = null;
    let reconnectDelay = RECONNECT_FIRST_MS;

    function onlineIdle() {
        return currentMode === 'online' && peerLink === null;
    }

    function scheduleReconnect() {
        clearTimeout(reconnectTimer);
        reconnectTimer = setTimeout(() => {
            if (onlineIdle() && !(socket && socket.connected)) {
                connectOnline(false);
            }
        }, reconnectDelay);
        reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
    }

    function connectOnline(announce) {
        clearTimeout(reconnectTimer);
        if (announce) {
            updateStatus('Connecting to public server...');
        }
        connectToSignalingServer().then((connection) => {
            reconnectDelay = RECONNECT_FIRST_MS;
            updateStatus('Ready. Create or join a session.');
            setSetupButtonsEnabled(true);
            connection.on('disconnect', (reason) => {
                // The page's own disconnect (a new connection, End Session) is no loss.
                if (reason === 'io client disconnect' || connection !== socket || !onlineIdle()) {
                    return;
                }
                // The code shown belonged to that connection: it names nothing now.
                sessionCodeDisplay.classList.add('hidden');
                sessionCodeText.textContent = '';
                setSetupButtonsEnabled(true);
                updateStatus(OFFLINE_TEXT);
                scheduleReconnect();
            });
        }, () => {
            if (currentMode !== 'online') {
                return;
            }
            updateStatus(OFFLINE_TEXT);
            setSetupButtonsEnabled(true);
            scheduleReconnect();
        });
    }

    function switchToOnlineMode() {
        currentMode = 'online';
        peerName = '';
        peerAddress = '';
        invoke('stop_lan_services', {}).catch(logFailure('Stopping the LAN services'));
        isLanSharing = false;
        setShareButtonState(false, '');
        switchModeView('online');
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
    }

    // Without a server connection nothing would answer: say so and try again at once.
    function serverReachable() {
        if (socket && socket.connected) {
            return true;
        }
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
        return false;
    }

    function createSession() {
        if (!serverReachable()) {
            return;
        }
        setSetupButtonsEnabled(false);
        socket.emit('create-room');
    }

    function joinSession() {
        const code = normalizeSessionCode(joinCodeInput.value);
        if (!SIX_DIGITS.test(code)) {
            updateStatus('Please enter a valid 6-digit code.');
            return;
        }
        if (!serverReachable()) {
            return;
        }
        setSetupButtonsEnabled(false);
        socket.emit('join-room', code);
    }

    // A short word beside the copy button says whether the code reached the clipboard.
    let copiedTimer = null;
    function showCopyResult(text) {
        let note = copyCodeBtn.parentElement.querySelector('.copy-note');
        if (!note) {
            note = document.createElement('span');
            note.className = 'copy-note';
            note.setAttribute('role', 'status');
            copyCodeBtn.after(note);
        }
        note.textContent = text;
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => note.remove(), COPIED_SHOWN_MS);
    }

    // The older way, for a window that refuses the clipboard API (not focused, say).
    function copyByCommand(text) {
        const area = document.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.className = 'offscreen';
        document.body.append(area);
        area.select();
        let copied = false;
        try {
            copied = document.execCommand('copy');
        } catch {
            // A refused command is a failed copy, and the note beside the button says so.
            copied = false;
        }
        area.remove();
        copyCodeBtn.focus();
        return copied;
    }

    function copySessionCode() {
        const text = sessionCodeText.textContent;
        const fallback = () => showCopyResult(copyByCommand(text) ? 'Copied' : 'Copy failed');
        if (!navigator.clipboard) {
            fallback();
            return;
        }
        navigator.clipboard.writeText(text).then(() => showCopyResult('Copied'), fallback);
    }

    // Tells the other page that this side ends the session (`closing`: by closing the window),
    // so it can say so.
    function sayGoodbye(closing = false) {
        return peerLink !== null && peerLink.sayGoodbye(closing);
    }

    // From the moment both channels open until the session ends.
    function sessionLive() {
        return peerLink !== null && peerLink.live;
    }

    function endSession() {
        if (!sessionLive() && viewingEndedSession) {
            leaveEndedSession();
            return;
        }
        const graceful = sayGoodbye(false);
        if (socket && socket.connected) {
            socket.disconnect();
        }
        resetToSetupView('you', graceful);
    }

    // `cause` (who ended a live session) leaves a notice; `graceful` keeps the old link up
    // a moment for the goodbye just sent.
    function resetToSetupView(cause = null, graceful = false) {
        const link = peerLink;
        const wasLive = sessionLive();
        showSetupView();
        endConsent();
        endLink(graceful);
        peerName = '';
        peerAddress = '';
        if (wasLive && cause) {
            showEndedNotice(cause, link.interrupted + directCutOff);
        }
        if (currentMode === 'online') {
            switchToOnlineMode();
        } else {
            switchToLanMode();
        }
    }

    // ---- LAN mode

    function setShareButtonState(sharing, name) {
        toggleLanShareBtn.querySelector('i').className = sharing ? 'fa-solid fa-stop-circle' : 'fa-solid fa-play-circle';
        toggleLanShareBtn.querySelector('span').textContent = sharing ? 'Stop Sharing' : 'Share This Device';
        toggleLanShareBtn.classList.toggle('sharing', sharing);
        if (sharing) {
            lanSharingStatus.querySelector('strong').textContent = name;
        }
        lanSharingStatus.classList.toggle('hidden', !sharing);
        refreshLanPlaceholder();
    }

    let nobodyFoundTimer = null;
    let searchingSince = 0;
    let foundAnyone = false;
    function startLanDiscovery() {
        invoke('start-lan-discovery', {}).catch(logFailure('Starting LAN discovery'));
        if (searchingSince === 0) {
            searchingSince = Date.now();
            clearTimeout(nobodyFoundTimer);
            nobodyFoundTimer = setTimeout(refreshLanPlaceholder, NOBODY_FOUND_MS);
        }
        refreshLanPlaceholder();
    }

    function switchToLanMode() {
        currentMode = 'offline-lan';
        clearTimeout(reconnectTimer);
        if (socket) {
            socket.disconnect();
        }
        switchModeView('lan');
        updateStatus('Ready to share or discover on the local network.');
        startLanDiscovery();
        if (isLanSharing) {
            rejoinOwnServer();
        }
    }

    // Up to `attempts` connection attempts, LAN_RETRY_DELAY_MS apart, while still wanted.
    function connectWithAttempts(url, attempts, stillWanted, auth = null) {
        return connectToSignalingServer(url, auth).catch((error) => {
            if (attempts <= 1 || !stillWanted()) {
                throw error;
            }
            return new Promise((resolve) => {
                setTimeout(resolve, LAN_RETRY_DELAY_MS);
            }).then(() => {
                if (!stillWanted()) {
                    throw error;
                }
                return connectWithAttempts(url, attempts - 1, stillWanted, auth);
            });
        });
    }

    // A fresh object per attempt: the client keeps the one it is given.
    function ownServerAuth() {
        return typeof LAN_SEAT === 'string' && LAN_SEAT !== '' ? { seat: LAN_SEAT } : null;
    }

    // Entering LAN mode drops the signaling connection; a device that is still shared goes
    // back to its own server, or nobody could reach it while the page says it is shared.
    function rejoinOwnServer() {
        const name = lanSharingStatus.querySelector('strong').textContent;
        const stillWanted = () => currentMode === 'offline-lan' && isLanSharing;
        connectWithAttempts(LOCAL_SIGNALING_URL, LAN_CONNECT_ATTEMPTS, stillWanted, ownServerAuth()).then(() => {
            updateStatus(`Sharing as "${name}"`);
        }, () => {
            if (stillWanted()) {
                updateStatus('Error: Could not connect to local server.');
            }
        });
    }

    async function toggleLanShare() {
        if (isLanSharing) {
            await invoke('stop_lan_services', {});
            if (socket) {
                socket.disconnect();
            }
            isLanSharing = false;
            setShareButtonState(false, '');
            updateStatus('Sharing stopped. Now searching...');
            startLanDiscovery();
            return;
        }
        updateStatus('Starting broadcast...');
        const result = await invoke('start-lan-broadcast', {});
        if (!isPlainObject(result) || result.success !== true) {
            updateStatus(`Error: ${isPlainObject(result) ? result.error : result}`);
            return;
        }
        const name = String(result.name);
        isLanSharing = true;
        setShareButtonState(true, name);
        updateStatus('This device is now discoverable. Connecting to self...');
        try {
            await connectToSignalingServer(LOCAL_SIGNALING_URL, ownServerAuth());
        } catch (error) {
            logFailure('Connecting to the own LAN server')(error);
            updateStatus('Error: Could not connect to local server.');
            return;
        }
        updateStatus(`Sharing as "${name}"`);
    }

    // Looked up among the list's own children: a found name must never reach other elements.
    function findLanUserItem(name) {
        const id = `lan-user-${name}`;
        return Array.from(lanUserList.children).find((element) => element.id === id) || null;
    }

    // An empty list says what is going on: still searching, nobody found yet, or shared.
    function refreshLanPlaceholder() {
        if (Array.from(lanUserList.children).some((element) => element.classList.contains('lan-user-item'))) {
            return;
        }
        let text = LAN_EMPTY_TEXTS.searching;
        if (isLanSharing) {
            text = LAN_EMPTY_TEXTS.sharing;
        } else if (!foundAnyone && searchingSince !== 0 && Date.now() - searchingSince >= NOBODY_FOUND_MS) {
            text = LAN_EMPTY_TEXTS.nobody;
        }
        const placeholder = document.createElement('p');
        placeholder.className = 'placeholder-text';
        placeholder.textContent = text;
        lanUserList.replaceChildren(placeholder);
    }

    function onPeerFound(event) {
        const service = event ? event.payload : null;
        if (!isPlainObject(service) || typeof service.name !== 'string') {
            return;
        }
        if (isLanSharing && service.name === lanSharingStatus.querySelector('strong').textContent) {
            return;
        }
        const host = String(service.host);
        if (findLanUserItem(service.name) || !LAN_HOST.test(host)
            || !Number.isInteger(service.port) || service.port < 1 || service.port > 65535) {
            return;
        }
        foundAnyone = true;
        if (lanUserList.querySelector('.placeholder-text')) {
            lanUserList.replaceChildren();
        }
        const item = document.createElement('div');
        item.className = 'lan-user-item';
        item.id = `lan-user-${service.name}`;
        const label = document.createElement('span');
        label.className = 'user-name';
        label.textContent = shownName(service.name);
        label.dataset.address = host;
        const connectBtn = document.createElement('button');
        connectBtn.className = 'button-primary connect-btn';
        connectBtn.textContent = 'Connect';
        connectBtn.onclick = () => {
            connectToLanUser(service.name, host, `http://${host}:${service.port}`, connectBtn)
                .catch(logFailure(`Connecting to ${service.name}`));
        };
        item.append(label, connectBtn);
        lanUserList.append(item);
    }

    function onPeerLost(event) {
        const service = event ? event.payload : null;
        if (!isPlainObject(service)) {
            return;
        }
        const item = findLanUserItem(String(service.name));
        if (item) {
            item.remove();
        }
        refreshLanPlaceholder();
    }

    // The host could not keep this device announced (its name was taken over and over): the
    // person learns why nobody can find it; stopping and sharing again starts afresh.
    function onLanBroadcastDropped(event) {
        const info = event ? event.payload : null;
        if (!isLanSharing || !isPlainObject(info)) {
            return;
        }
        updateStatus(`Error: This device is no longer announced on the network: ${String(info.error)}`);
    }

    async function connectToLanUser(name, host, url, connectBtn) {
        updateStatus('Connecting to ', isolatedName(name), '...');
        connectBtn.disabled = true;
        await invoke('stop_lan_services', {});
        if (isLanSharing) {
            setShareButtonState(false, '');
            isLanSharing = false;
        }
        peerName = name;
        peerAddress = host;
        const auth = () => (DEVICE_NAME ? { name: DEVICE_NAME } : null);
        connectWithAttempts(url, LAN_CONNECT_ATTEMPTS, () => true, auth()).then(() => {
            // Usable again once this session is over; the setup view is hidden until then.
            connectBtn.disabled = false;
            if (!peerLink) {
                updateStatus('Waiting for ', isolatedName(name), ' to accept...');
            }
        }, () => {
            updateStatus('Connection failed after multiple attempts.');
            connectBtn.disabled = false;
        });
    }

    // ---- Consent: a shared device lets nobody in unasked

    function sharingOnLan() {
        return currentMode === 'offline-lan' && isLanSharing;
    }

    // Parts for updateStatus: the name the asker gave, and always the address it asks from,
    // set apart from anything the name claims.
    function describeAsker(request) {
        const address = isolatedName(request.address);
        address.className = 'lan-address';
        return request.name ? ['"', isolatedName(request.name), '" (', address, ')'] : [address];
    }

    function askConsent(connection, data) {
        endConsent();
        const request = {
            connection,
            peerId: data.peerId,
            address: typeof data.address === 'string' && data.address ? data.address : 'an unknown address',
            name: typeof data.name === 'string' ? data.name : '',
        };
        request.timer = setTimeout(() => answerConsent(request, 'timeout'), CONSENT_TIMEOUT_MS);
        request.onDisconnect = () => endConsent();
        connection.on('disconnect', request.onDisconnect);
        consentRequest = request;
        const trusted = verifiedNamed(request.name);
        if (autoAcceptBox.checked && trusted) {
            answerConsent(request, 'accept', trusted.identity);
            return;
        }
        lanConsentText.replaceChildren(...describeAsker(request), ' wants to connect to this device.');
        lanConsent.classList.remove('hidden');
        updateStatus('Connection request from ', ...describeAsker(request), ': accept or decline.');
    }

    function endConsent() {
        const request = consentRequest;
        consentRequest = null;
        lanConsent.classList.add('hidden');
        if (request) {
            clearTimeout(request.timer);
            request.connection.off('disconnect', request.onDisconnect);
        }
    }

    // `answer`: 'accept', 'decline' or 'timeout'. Declining leaves sharing on. `trustedAs`: the
    // identity of the verified device the asker was let in as without asking; the link must
    // show that very identity.
    function answerConsent(request, answer, trustedAs = null) {
        if (!request || request !== consentRequest) {
            return;
        }
        endConsent();
        if (answer === 'accept') {
            peerName = request.name || request.address;
            peerAddress = request.address === 'an unknown address' ? '' : request.address;
            updateStatus('Accepted ', ...(trustedAs ? ['verified device '] : []), ...describeAsker(request), '. Connecting...');
            createPeerConnection(true, request.peerId, null);
            expectedPeer = trustedAs;
            return;
        }
        request.connection.emit('decline-peer', { target: request.peerId, reason: answer === 'timeout' ? 'timeout' : 'declined' });
        if (answer === 'timeout') {
            updateStatus('No answer in time: ', ...describeAsker(request), ' was turned away. Still sharing.');
        } else {
            updateStatus('Declined ', ...describeAsker(request), '. Still sharing.');
        }
    }

    // On the joiner's page: the sharer said no (or nobody answered); the list stays usable.
    function onJoinDeclined(unanswered) {
        const who = peerName ? isolatedName(peerName) : 'The other device';
        if (socket) {
            socket.disconnect();
        }
        updateStatus(who, unanswered ? ' did not answer the connection request.' : ' declined the connection.');
        startLanDiscovery();
    }

    // ---- Peer link

    function emitSignal(name, payload) {
        if (socket) {
            socket.emit(name, payload);
        }
    }

    // What each link makes its transfer engines from.
    const linkTransfers = {
        fast: {
            protocol: PROTOCOL,
            label: CHANNEL_LABEL,
            id: CHANNEL_ID,
            create: (channel, events) => new FastTransfers({
                channel,
                store: receivedStore,
                digest: (bytes) => crypto.subtle.digest('SHA-256', bytes),
                events,
            }),
        },
        acked: (link, events) => new window.DropwaveAckedTransfer.AckedTransfers({ link, events }),
    };

    // Ends the current link: it reports nothing more, and its unfinished transfers end
    // cancelled so that nothing of a later link lands in them.
    function endLink(graceful = false) {
        const link = peerLink;
        peerLink = null;
        directTransfers.endLink();
        directWaiting.length = 0;
        if (link) {
            link.close({ graceful });
        }
        clearLinkIdentity();
    }

    function createPeerConnection(isInitiator, peerSocketId, offer) {
        endLink();
        directCutOff = 0;
        const iceServers = currentMode === 'online' ? ICE_SERVERS.concat(sessionRelays) : [];
        const link = new PeerLink({
            initiator: isInitiator,
            offer,
            iceServers,
            certificates: deviceIdentity ? [deviceIdentity.certificate] : [],
            signal: (name, body) => emitSignal(name, { target: peerSocketId, ...body }),
            transfers: linkTransfers,
            protocols: directTransfers.available ? [DIRECT_PROTOCOL, FOLDER_PROTOCOL] : [FOLDER_PROTOCOL],
            events: {
                opened: () => onLinkOpened(link),
                ended: onLinkEnded,
                message: onControlMessage,
                startFile,
                fileOffered: (fileInfo, protocol) => (protocol === PROTOCOL
                    ? onFastOffered(fileInfo) : addFileMessage(fileInfo, 'received')),
                fileProgress: onTransferProgress,
                fileEnded: onTransferEnded,
                protocols: (names) => directTransfers.peerProtocols(names),
            },
        });
        peerLink = link;
        link.onControl(DIRECT_HELLO, (message) => directTransfers.handleControl(message));
        if (directTransfers.available) {
            directTransfers.startLink().catch(logFailure('Offering the direct path'));
        }
        clearTimeout(reconnectTimer);
        updateStatus('Connecting to the other device...');
        link.start();
    }

    function onLinkOpened(link) {
        showConnectedView();
        updateStatus('Session active.');
        // Until the other device is looked up among those met before, what is sent waits.
        if (deviceIdentity) {
            sendHold = 'checking';
        }
        showLinkIdentity(link);
    }

    function onLinkEnded(cause) {
        if (cause === 'failed') {
            giveUpLink();
            return;
        }
        resetToSetupView(cause);
    }

    // The link did not open in time (or ICE gave up): both pages return to a usable setup,
    // the other one because this one leaves the service's room.
    function giveUpLink() {
        resetToSetupView();
        showNotice(LINK_FAILED_TEXT, false);
    }

    // ---- Who is at the other end

    // The code comes from the certificates this link really uses; a link ended meanwhile
    // leaves the view to its successor.
    function showLinkIdentity(link) {
        showPeerName(false);
        if (!link || safetyNumberShownFor === link) {
            return;
        }
        safetyNumberShownFor = link;
        const { local, remote } = link.descriptions();
        window.DropwaveSafetyNumber.safetyNumber(local, remote).then((code) => {
            if (link.closed) {
                return;
            }
            if (!code) {
                // A description not in place yet: look again shortly.
                safetyNumberShownFor = null;
                setTimeout(() => {
                    if (!link.closed) {
                        showLinkIdentity(link);
                    }
                }, SAFETY_NUMBER_RETRY_MS);
                return;
            }
            safetyNumberCode.textContent = code;
            safetyNumberLine.classList.remove('hidden');
            safetyNumberHint.classList.remove('hidden');
            recognisePeer(link, remote);
        }, logFailure('Computing the safety number'));
    }

    function showPeerName(verified) {
        peerNameLine.replaceChildren();
        if (peerName) {
            peerNameLine.append('Connected with ', isolatedName(peerName));
            if (verified) {
                const badge = document.createElement('span');
                badge.className = 'verified-badge';
                badge.append(makeIcon('fa-solid fa-circle-check'), ' Verified');
                peerNameLine.append(badge);
            }
        }
        // A LAN peer's address is shown beside its name (styles.css).
        if (peerName && peerAddress && peerAddress !== peerName) {
            peerNameLine.dataset.address = peerAddress;
        } else {
            delete peerNameLine.dataset.address;
        }
        peerNameLine.classList.toggle('hidden', !peerName);
    }

    function clearLinkIdentity() {
        safetyNumberShownFor = null;
        safetyNumberCode.textContent = '';
        for (const line of [peerNameLine, safetyNumberLine, safetyNumberHint, verifiedBadge, verifyDeviceBtn, identityWarning]) {
            line.classList.add('hidden');
        }
        peerNameLine.textContent = '';
        linkPeer = null;
        expectedPeer = null;
        sendHold = null;
        heldSends.length = 0;
        setSendingEnabled(true);
        refreshRemembered();
    }

    // ---- Devices met before

    // This installation's identity and the devices it remembers (newest first); null until
    // loaded, or where the page has no IndexedDB: links then use a fresh certificate.
    let deviceIdentity = null;
    let knownDevices = [];
    // The other end of the live link: { link, peer: { identity, name, address } }.
    let linkPeer = null;
    // On a sharer: the identity a joiner was let in as without asking.
    let expectedPeer = null;
    // What is sent waits while the other device is looked up ('checking') and while a changed
    // number is shown ('changed'); it goes once the person continues, or never.
    let sendHold = null;
    const heldSends = [];

    function whenSendable(send) {
        if (sendHold) {
            heldSends.push(send);
        } else {
            send();
        }
    }

    function releaseSends() {
        sendHold = null;
        setSendingEnabled(true);
        for (const send of heldSends.splice(0)) {
            send();
        }
    }

    function setSendingEnabled(enabled) {
        for (const control of [chatInput, sendMessageBtn, selectFileBtn, selectFolderBtn]) {
            control.disabled = !enabled;
        }
    }

    function verifiedNamed(name) {
        return (name && knownDevices.find((device) => device.verified && device.name === name)) || null;
    }

    function refreshRemembered() {
        if (!deviceIdentity) {
            return;
        }
        deviceIdentity.all().then((devices) => {
            knownDevices = devices;
            showRemembered();
        }, logFailure('Reading the remembered devices'));
    }

    function showRemembered() {
        const items = knownDevices.map((device) => {
            const item = document.createElement('li');
            item.className = 'remembered-device';
            const name = isolatedName(device.name || 'Unnamed device');
            name.className = 'remembered-name';
            const state = document.createElement('span');
            state.className = device.verified ? 'verified-badge' : 'not-verified';
            state.textContent = device.verified ? 'Verified' : 'Not verified';
            const details = document.createElement('span');
            details.className = 'remembered-details';
            const where = device.address ? `${device.address}, ` : '';
            details.textContent = `${where}last seen ${new Date(device.lastSeen).toLocaleString()}`;
            item.append(name, state, details);
            return item;
        });
        if (items.length === 0) {
            const empty = document.createElement('li');
            empty.className = 'placeholder-text';
            empty.textContent = 'No devices remembered yet.';
            items.push(empty);
        }
        rememberedList.replaceChildren(...items);
        forgetDevicesBtn.disabled = knownDevices.length === 0;
    }

    function forgetDevices() {
        if (!deviceIdentity) {
            return;
        }
        deviceIdentity.clear().then(refreshRemembered, logFailure('Forgetting the devices'));
    }

    // The other end's certificate says which device it is; its name and address only find the
    // record of a device met before when the certificate is new.
    function recognisePeer(link, remoteSdp) {
        const identity = window.DropwaveSafetyNumber.endIdentity(remoteSdp);
        const expected = expectedPeer;
        if (!deviceIdentity || !identity) {
            releaseSends();
            return;
        }
        const peer = { identity, name: peerName, address: peerAddress };
        deviceIdentity.recognise(peer).then((found) => {
            if (link.closed || link !== peerLink) {
                return;
            }
            if (expected !== null && identity !== expected) {
                turnAway(peerName);
                return;
            }
            linkPeer = { link, peer };
            if (found.status === 'changed') {
                showChangedIdentity(found.previous);
                return;
            }
            deviceIdentity.remember(peer).then(refreshRemembered, logFailure('Remembering the other device'));
            showVerified(found.status === 'verified');
            releaseSends();
        }, (error) => {
            logFailure('Looking up the other device')(error);
            releaseSends();
        });
    }

    function showVerified(verified) {
        verifiedBadge.classList.toggle('hidden', !verified);
        verifyDeviceBtn.classList.toggle('hidden', verified);
        showPeerName(verified);
    }

    function markVerified() {
        const current = linkPeer;
        if (!current || !deviceIdentity) {
            return;
        }
        deviceIdentity.remember(current.peer).then(() => deviceIdentity.markVerified(current.peer.identity)).then(() => {
            if (linkPeer === current) {
                showVerified(true);
            }
            refreshRemembered();
        }, logFailure('Marking the device as verified'));
    }

    // A new certificate under the name (or verified address) of a device met before: said
    // plainly, and nothing goes out until the person chooses to continue.
    function showChangedIdentity(previous) {
        sendHold = 'changed';
        setSendingEnabled(false);
        const known = previous.name ? isolatedName(previous.name) : previous.address;
        identityWarningText.replaceChildren('This is not the device you met before as ', known,
            ': its safety number is different. It may be the same device set up anew, or someone else. '
            + 'Compare the number with the other person before you continue. Nothing is sent until you do.');
        identityWarning.classList.remove('hidden');
        verifyDeviceBtn.classList.add('hidden');
    }

    function acceptChangedIdentity() {
        const current = linkPeer;
        if (!current || sendHold !== 'changed') {
            return;
        }
        identityWarning.classList.add('hidden');
        verifyDeviceBtn.classList.remove('hidden');
        deviceIdentity.remember(current.peer).then(refreshRemembered, logFailure('Remembering the other device'));
        releaseSends();
    }

    // A joiner let in as a verified device came with another certificate: it is sent away.
    function turnAway(name) {
        const graceful = sayGoodbye(false);
        resetToSetupView(null, graceful);
        showNotice('', false);
        endedText.replaceChildren(isolatedName(name),
            ' came with another safety number than the verified device of that name, so it was not let in.');
    }

    // The sharer's choice, kept across runs.
    function loadAutoAccept() {
        try {
            autoAcceptBox.checked = window.localStorage.getItem(AUTO_ACCEPT_KEY) === 'yes';
        } catch (error) {
            logFailure('Reading the auto-accept setting')(error);
        }
    }

    function saveAutoAccept() {
        try {
            window.localStorage.setItem(AUTO_ACCEPT_KEY, autoAcceptBox.checked ? 'yes' : 'no');
        } catch (error) {
            logFailure('Keeping the auto-accept setting')(error);
        }
    }

    // ---- Control messages and chat

    function scrollHistoryToEnd() {
        chatHistory.scrollTop = chatHistory.scrollHeight;
    }

    function addTextMessage(text, direction) {
        const item = document.createElement('div');
        item.className = `chat-message ${direction}`;
        item.textContent = text;
        chatHistory.append(item);
        scrollHistoryToEnd();
    }

    function sendText() {
        const text = chatInput.value;
        if (/^\s*$/.test(text) || !peerLink || !peerLink.controlOpen()) {
            return;
        }
        if (sendHold) {
            chatInput.value = '';
            heldSends.push(() => sendChat(text));
            return;
        }
        sendChat(text);
    }

    function sendChat(text) {
        if (!peerLink || !peerLink.controlOpen()) {
            return;
        }
        try {
            peerLink.sendControl({ type: 'text_message', content: text });
        } catch (error) {
            // The channel is closing under it: the text stays in the field, and the channel's
            // close ends the link.
            logFailure('Sending a chat message')(error);
            return;
        }
        addTextMessage(text, 'sent');
        if (chatInput.value === text) {
            chatInput.value = '';
        }
    }

    // The control messages that the link and its engines leave to the views.
    function onControlMessage(message) {
        if (message.type === 'text_message' && typeof message.content === 'string') {
            addTextMessage(message.content, 'received');
            attention.message(message.content);
        }
    }

    // ---- File items

    function addFileMessage(fileInfo, direction) {
        const key = fileInfo.key || fileInfo.transferId;
        if (direction === 'received') {
            attention.file(shownName(fileInfo.name), formatFileSize(fileInfo.size));
        }
        const { item, name, size, progress, actionArea, info } = makeItemParts(
            `file-message ${direction}`, fileInfo.folder ? 'fa-solid fa-folder' : 'fa-solid fa-file-lines');
        item.id = `transfer-${fileInfo.transferId}`;
        item.dataset.key = key;
        name.textContent = shownName(fileInfo.name);
        // A received folder's counts are the sender's word until saving counts what it held.
        size.textContent = fileInfo.folder ? describeFolder(fileInfo.folder, direction === 'received')
            : formatFileSize(fileInfo.size);
        if (fileInfo.folder) {
            item.dataset.folder = 'true';
        }

        const button = document.createElement('button');
        if (direction === 'sent') {
            button.className = 'cancel-btn';
            setIconLabel(button, 'fa-solid fa-times', ' Cancel');
            button.onclick = () => cancelSending(key);
        } else {
            button.className = 'download-btn';
            button.disabled = true;
            // A still mark: anything that moves repaints the whole window while the file arrives.
            setIconLabel(button, 'fa-solid fa-circle-down', ' Receiving...');
        }
        actionArea.append(button);

        item.append(info, progress, actionArea);
        fileItems[direction].set(key, item);
        runningItems.add(item);
        chatHistory.append(item);
        scrollHistorySoon();
        updateCloseGuard();
    }

    // An item's element and the parts every file item has, empty.
    function makeItemParts(className, iconClasses) {
        const item = document.createElement('div');
        item.className = className;
        const info = document.createElement('div');
        info.className = 'file-info';
        const icon = document.createElement('div');
        icon.className = 'file-icon';
        icon.append(makeIcon(iconClasses));
        const details = document.createElement('div');
        details.className = 'file-details';
        const [name, size, stats] = ['file-name', 'file-size', 'file-transfer-stats'].map((spanClass) => {
            const span = document.createElement('span');
            span.className = spanClass;
            return span;
        });
        details.append(name, size, stats);
        info.append(icon, details);
        const progress = document.createElement('progress');
        progress.className = 'file-progress';
        progress.max = 100;
        progress.value = 0;
        const actionArea = document.createElement('div');
        actionArea.className = 'action-area';
        return { item, info, name, size, progress, actionArea };
    }

    function describeFolder(folder, asSent = false) {
        const count = folder.files === 1 ? '1 file' : `${folder.files.toLocaleString('en-US')} files`;
        return `Folder \u00b7 ${count}${asSent ? ' (as sent)' : ''} \u00b7 ${formatFileSize(folder.bytes)}`;
    }

    // Many items may come at once: the history is laid out and scrolled once per frame.
    let scrollPending = false;
    function scrollHistorySoon() {
        if (!scrollPending) {
            scrollPending = true;
            window.requestAnimationFrame(() => {
                scrollPending = false;
                scrollHistoryToEnd();
            });
        }
    }

    function updateFileProgress(key, progress, direction) {
        const item = fileItems[direction].get(key);
        if (item) {
            const bar = item.querySelector('.file-progress');
            if (bar.value !== progress) {
                bar.value = progress;
            }
        }
    }

    // Bar, percentage, speed and time left at most once a second (and at the end): every
    // repaint costs the webview a whole frame, which a fast transfer feels.
    function onTransferProgress(direction, key, bytes, total) {
        if (direction === 'received' && groupProgress(key, bytes)) {
            return;
        }
        const item = fileItems[direction].get(key);
        if (!item) {
            return;
        }
        const now = Date.now();
        const clockKey = `${direction} ${key}`;
        let clock = itemClocks.get(clockKey);
        if (!clock) {
            clock = { start: now, shown: 0 };
            itemClocks.set(clockKey, clock);
        }
        if (now - clock.shown >= PROGRESS_TEXT_INTERVAL_MS || bytes >= total) {
            clock.shown = now;
            updateFileProgress(key, percentOf(bytes, total), direction);
            item.querySelector('.file-transfer-stats').textContent = describeProgress(bytes, total, clock.start, now);
        }
    }

    function showEndState(item, stateClass, iconClasses, text) {
        runningItems.delete(item);
        const stats = item.querySelector('.file-transfer-stats');
        if (stats) {
            stats.textContent = '';
        }
        item.querySelector('.file-progress').classList.add('hidden');
        const status = document.createElement('span');
        status.className = `file-status-text ${stateClass}`;
        setIconLabel(status, iconClasses, text);
        item.querySelector('.action-area').replaceChildren(status);
    }

    function markTransferAsCompleted(key) {
        const item = fileItems.sent.get(key);
        if (item) {
            showEndState(item, 'completed', 'fa-solid fa-check-circle', ' Completed');
        }
    }

    function markTransferAsCancelled(key, direction) {
        const item = fileItems[direction].get(key);
        if (item) {
            showEndState(item, 'cancelled', 'fa-solid fa-ban', ' Cancelled');
            item.classList.add('cancelled');
        }
    }

    function markTransferAsFailed(key, direction, text) {
        const item = fileItems[direction].get(key);
        if (item) {
            showEndState(item, 'failed', 'fa-solid fa-triangle-exclamation', ` ${text}`);
            item.classList.add('failed');
        }
    }

    function completeFileReceive(key, blob) {
        const item = fileItems.received.get(key);
        if (!item) {
            return;
        }
        runningItems.delete(item);
        unsavedItems.add(item);
        item.querySelector('.file-progress').classList.add('hidden');
        item.querySelector('.file-transfer-stats').textContent = '';
        const receiverCancel = item.querySelector('.action-area .cancel-btn');
        if (receiverCancel) {
            receiverCancel.remove();
        }
        const button = item.querySelector('.download-btn');
        button.disabled = false;
        setIconLabel(button, 'fa-solid fa-download', ' Download');
        if (blob.directKey) {
            // A file the host received: the host saves it, and answers as for any download.
            const saveKey = blob.directKey;
            item.dataset.downloadUrl = saveKey;
            button.onclick = () => {
                directTransfers.save(saveKey)
                    .catch((error) => onDownloadFailed({ payload: { url: saveKey, error: String(error) } }));
            };
            return;
        }
        const url = URL.createObjectURL(blob);
        item.dataset.downloadUrl = url;
        button.onclick = () => {
            if (item.dataset.folder === 'true') {
                saveFolder(item, url);
                return;
            }
            const link = document.createElement('a');
            link.href = url;
            link.download = item.querySelector('.file-name').textContent;
            document.body.append(link);
            link.click();
            link.remove();
        };
    }

    // The host writes a folder out of its stream: it is told first that this download is one.
    function saveFolder(item, url) {
        const name = item.querySelector('.file-name').textContent;
        invoke('save_folder', { url, name }).then(() => {
            const link = document.createElement('a');
            link.href = url;
            link.download = `${name}.dwfold`;
            document.body.append(link);
            link.click();
            link.remove();
        }).catch((error) => onDownloadFailed({ payload: { url, error: String(error) } }));
    }

    // The host could not save a download: the item says so, and Download stays to try again.
    function onDownloadFailed(event) {
        const failure = event ? event.payload : null;
        if (!isPlainObject(failure) || typeof failure.url !== 'string') {
            return;
        }
        if (groupSaveAnswered(failure.url, '', String(failure.error))) {
            return;
        }
        const item = findReceivedItemByUrl(failure.url);
        if (!item) {
            return;
        }
        const area = item.querySelector('.action-area');
        let status = area.querySelector('.file-status-text.failed');
        if (!status) {
            status = document.createElement('span');
            status.className = 'file-status-text failed';
            area.prepend(status);
            area.querySelector('.download-btn').addEventListener('click', () => status.remove(), { once: true });
        }
        setIconLabel(status, 'fa-solid fa-triangle-exclamation', ` Save failed: ${String(failure.error)}`);
    }

    function findReceivedItemByUrl(url) {
        return Array.from(chatHistory.querySelectorAll('.file-message.received'))
            .find((element) => element.dataset.downloadUrl === url) || null;
    }

    function makeActionButton(className, iconClasses, text, onClick) {
        const button = document.createElement('button');
        button.className = className;
        setIconLabel(button, iconClasses, text);
        button.onclick = onClick;
        return button;
    }

    // A host command on the saved file: its refusal is shown on the item.
    function onSavedFile(item, command, path) {
        invoke(command, { path: path }).catch((error) => {
            item.querySelector('.file-saved-to').textContent = `Could not do that: ${String(error)}`;
        });
    }

    // The host saved a download: the item says where, and offers to open it or its folder.
    function onDownloadSaved(event) {
        const saved = event ? event.payload : null;
        if (!isPlainObject(saved) || typeof saved.url !== 'string' || typeof saved.path !== 'string') {
            return;
        }
        if (groupSaveAnswered(saved.url, saved.path, null)) {
            return;
        }
        const item = findReceivedItemByUrl(saved.url);
        if (!item) {
            return;
        }
        item.dataset.saved = 'true';
        unsavedItems.delete(item);
        // A folder says what its verified stream held, not what the sender's offer claimed.
        const counts = saved.folder;
        const size = item.querySelector('.file-size');
        if (isPlainObject(counts) && Number.isSafeInteger(counts.files) && Number.isSafeInteger(counts.bytes) && size) {
            size.textContent = describeFolder(counts);
        }
        const engine = fastEngines.get(item.dataset.key);
        if (engine) {
            fastEngines.delete(item.dataset.key);
            engine.saved(item.dataset.key, () => releaseSavedFile(item));
        }
        let place = item.querySelector('.file-saved');
        if (!place) {
            place = document.createElement('div');
            place.className = 'file-saved';
            item.append(place);
        }
        const where = document.createElement('span');
        where.className = 'file-saved-to';
        where.textContent = `Saved to ${saved.path}`;
        const path = saved.path;
        // Open only where the host will take the file: programs and scripts get their folder.
        const open = saved.canOpen === true ? [makeActionButton('open-file-btn', 'fa-solid fa-up-right-from-square',
            ' Open', () => onSavedFile(item, 'open_download', path))] : [];
        place.replaceChildren(where, ...open,
            makeActionButton('show-file-btn', 'fa-solid fa-folder-open', ' Show in folder',
                () => onSavedFile(item, 'show_download_in_folder', path)));
        updateCloseGuard();
    }

    // The saved file's stored parts are about to go: its blob goes first, and with it Download.
    function releaseSavedFile(item) {
        URL.revokeObjectURL(item.dataset.downloadUrl);
        delete item.dataset.downloadUrl;
        const button = item.querySelector('.download-btn');
        if (button) {
            button.remove();
        }
    }

    // ---- Closing the window

    // Items whose transfer runs, and received files never saved: kept as they change, so
    // that no change has to look at every item.
    const runningItems = new Set();
    const unsavedItems = new Set();

    // What closing the window now would lose, in words; empty when nothing.
    function closeLoss() {
        const running = runningItems.size;
        const unsaved = unsavedItems.size;
        const parts = [];
        if (running > 0) {
            parts.push(running === 1 ? 'a transfer is still running' : `${running} transfers are still running`);
        }
        if (unsaved > 0) {
            parts.push(unsaved === 1 ? 'a received file was never saved' : `${unsaved} received files were never saved`);
        }
        return parts.join(' and ');
    }

    // The host hears of a change once per burst of them.
    let closeGuard = '';
    let closeGuardTimer = null;
    function updateCloseGuard() {
        if (closeGuardTimer !== null) {
            return;
        }
        closeGuardTimer = setTimeout(() => {
            closeGuardTimer = null;
            const reason = closeLoss();
            if (reason !== closeGuard) {
                closeGuard = reason;
                invoke('set_close_guard', { reason: reason }).catch(logFailure('Setting the close guard'));
            }
        }, 0);
    }

    // The host asks before closing while something would be lost: the question is the page's.
    function onCloseRequested() {
        const reason = closeLoss();
        if (reason === '') {
            invoke('close_window', {}).catch(logFailure('Closing the window'));
            return;
        }
        closeDialogText.textContent = `Close the window? ${reason.charAt(0).toUpperCase()}${reason.slice(1)}.`;
        closeDialog.classList.remove('hidden');
        closeStayBtn.focus();
    }

    // ---- Sending files

    // Clock milliseconds, bumped past the last one so that files started together differ.
    function nextTransferId() {
        lastTransferStamp = Math.max(Date.now(), lastTransferStamp + 1);
        return `file-${lastTransferStamp}`;
    }

    // A file the host handed out a token for goes by the direct path when it is up; the link
    // picks the protocol of every other file and hands it back to one of the two below.
    function sendFile(file) {
        if (peerLink) {
            directWaiting.push(file);
            startDirectWaiting();
        }
    }

    function startDirectWaiting() {
        while (directWaiting.length > 0 && peerLink) {
            // A folder goes by the direct path only to a page that takes folders.
            const next = directWaiting[0];
            const route = isFolderBlob(next) && !peerLink.peerSpeaks(FOLDER_PROTOCOL) ? null : directTransfers.route(next);
            if (route === 'wait') {
                return;
            }
            const file = directWaiting.shift();
            if (route) {
                sendFileDirect(file, route.token);
            } else {
                peerLink.sendFile(file);
            }
        }
    }

    // A folder goes as one transfer to a peer that takes folders; any other peer gets its files
    // one by one, by the protocol the link chose.
    function startFile(file, protocol) {
        const fast = protocol === PROTOCOL;
        if (!isFolderBlob(file)) {
            (fast ? sendFileFast : sendFileAcked)(file);
            return;
        }
        if (fast && peerLink.peerSpeaks(FOLDER_PROTOCOL) && file.blob()) {
            sendFileFast(file.blob());
            return;
        }
        if (file.entries.length === 0 && file.folder.files > 0) {
            // Chosen for the direct path, which went down before it could go: the page has
            // none of its files.
            const transferId = nextTransferId();
            addFileMessage({ name: file.name, size: file.size, type: file.type, transferId, folder: file.folder }, 'sent');
            markTransferAsFailed(transferId, 'sent', endingText('lost'));
            updateCloseGuard();
            return;
        }
        for (const entry of file.entries) {
            if (entry.file) {
                (fast ? sendFileFast : sendFileAcked)(entry.file);
            }
        }
    }

    // The engine sends a few files at a time; the others say they wait their turn.
    function sendFileFast(file) {
        const engine = peerLink.fast;
        const transferId = nextTransferId();
        fastEngines.set(transferId, engine);
        addFileMessage({
            name: file.name, size: file.size, type: file.type, transferId: transferId, folder: file.folder || null,
        }, 'sent');
        if (!engine.send(file, transferId)) {
            markTransferAsCancelled(transferId, 'sent');
        } else if (engine.isWaiting(transferId)) {
            fileItems.sent.get(transferId).querySelector('.file-transfer-stats').textContent = 'Waiting for the files before it';
        }
    }

    function cancelSending(key) {
        if (directTransfers.owns('outgoing', key)) {
            directTransfers.cancel('outgoing', key);
            return;
        }
        const engine = fastEngines.get(key);
        if (engine) {
            engine.cancelOutgoing(key);
        } else if (peerLink) {
            peerLink.acked.cancel(key);
        }
    }

    // A received item's Cancel goes to the engine of the link it came on.
    function onFastOffered(fileInfo) {
        const engine = peerLink.fast;
        fastEngines.set(fileInfo.key, engine);
        addReceivingItem(fileInfo, () => engine.cancelIncoming(fileInfo.key));
    }

    // A received item whose Cancel reaches the sender: the faster protocols have one.
    function addReceivingItem(fileInfo, onCancel) {
        addFileMessage(fileInfo, 'received');
        const cancel = document.createElement('button');
        cancel.className = 'cancel-btn';
        setIconLabel(cancel, 'fa-solid fa-times', ' Cancel');
        cancel.onclick = onCancel;
        const item = fileItems.received.get(fileInfo.key);
        item.querySelector('.action-area').append(cancel);
        return item;
    }

    // ---- The direct path

    function sendFileDirect(file, token) {
        const transferId = nextTransferId();
        addFileMessage({
            name: file.name, size: file.size, type: file.type, transferId: transferId, folder: file.folder || null,
        }, 'sent');
        fileItems.sent.get(transferId).title = DIRECT_SENT_TITLE;
        directTransfers.send(token, file, transferId);
    }

    function onDirectOffered(offer) {
        if (offer.group) {
            joinGroup(offer);
            return;
        }
        const fileInfo = { ...offer, folder: folderOfMime(offer.type) };
        const item = addReceivingItem(fileInfo, () => directTransfers.cancel('incoming', fileInfo.key));
        item.title = DIRECT_RECEIVED_TITLE;
    }

    // ---- Many files at once

    // A burst of direct offers is one item: its counts, one bar, Cancel and Save all, and the
    // files listed on demand. Its element is redrawn at most once a frame, whatever the events.
    const groups = new Map();
    const groupOfKey = new Map();
    const groupOfSaveKey = new Map();
    const GROUP_LISTED = 200;

    function joinGroup(offer) {
        let group = groups.get(offer.group);
        if (!group) {
            group = makeGroup(offer.group);
            groups.set(offer.group, group);
            attention.file(shownName(offer.name), formatFileSize(offer.size));
        }
        const size = Number.isSafeInteger(offer.size) && offer.size > 0 ? offer.size : 0;
        group.members.set(offer.key, { name: offer.name, size, bytes: 0, state: 'running', saveKey: null, saveError: '' });
        groupOfKey.set(offer.key, group);
        redrawGroup(group);
    }

    function makeGroup(name) {
        const { item: element, info, progress, actionArea } = makeItemParts(
            'file-message received file-group', 'fa-solid fa-layer-group');
        element.dataset.group = name;
        element.title = DIRECT_RECEIVED_TITLE;
        const list = document.createElement('details');
        list.className = 'file-group-list';
        const summary = document.createElement('summary');
        summary.textContent = 'Files';
        const entries = document.createElement('ol');
        list.append(summary, entries);
        element.append(info, progress, actionArea, list);
        chatHistory.append(element);
        scrollHistorySoon();
        const group = { element, members: new Map(), pending: false, actions: '', lastSavedPath: '' };
        list.addEventListener('toggle', () => redrawGroup(group));
        return group;
    }

    function redrawGroup(group) {
        if (!group.pending) {
            group.pending = true;
            window.requestAnimationFrame(() => {
                group.pending = false;
                drawGroup(group);
            });
        }
    }

    function countOf(n, one, many) {
        return n === 1 ? `1 ${one}` : `${n.toLocaleString('en-US')} ${many}`;
    }

    // Cancelled files only count as such; the item's files and size are the others.
    function drawGroup(group) {
        const n = { running: 0, ready: 0, saving: 0, saved: 0, failed: 0, cancelled: 0, saveFailed: 0 };
        let size = 0;
        let bytes = 0;
        let saveError = '';
        for (const m of group.members.values()) {
            n[m.state] += 1;
            if (m.state !== 'cancelled') {
                size += m.size;
                bytes += Math.min(m.bytes, m.size);
            }
            if (m.saveError) {
                n.saveFailed += 1;
                saveError = m.saveError;
            }
        }
        const files = group.members.size - n.cancelled;
        const { element } = group;
        element.querySelector('.file-name').textContent = countOf(files, 'file', 'files');
        element.querySelector('.file-size').textContent = formatFileSize(size);
        const stats = [];
        if (n.running > 0) {
            stats.push(`${n.running.toLocaleString('en-US')} arriving`);
        }
        const arrived = n.ready + n.saving + n.saved;
        if (arrived > 0) {
            stats.push(`${arrived.toLocaleString('en-US')} received`);
        }
        if (n.failed > 0) {
            stats.push(`${n.failed.toLocaleString('en-US')} failed`);
        }
        if (n.cancelled > 0) {
            stats.push(`${n.cancelled.toLocaleString('en-US')} cancelled`);
        }
        element.querySelector('.file-transfer-stats').textContent = stats.join(' \u00b7 ');
        const bar = element.querySelector('.file-progress');
        bar.classList.toggle('hidden', n.running === 0);
        bar.value = size > 0 ? percentOf(bytes, size) : 100;
        drawGroupActions(group, n);
        if (n.saved > 0 || n.saveFailed > 0) {
            drawGroupSaved(group, n, saveError);
        }
        drawGroupList(group);
        runningItems[n.running > 0 ? 'add' : 'delete'](element);
        unsavedItems[n.ready + n.saving > 0 ? 'add' : 'delete'](element);
        updateCloseGuard();
    }

    // The buttons change only when what they do changes, so a press is never lost to a redraw.
    function drawGroupActions(group, n) {
        const actions = [n.running > 0 ? 'cancel' : '', n.ready > 0 ? 'save' : ''];
        if (n.running + n.ready + n.saving + n.saved === 0) {
            actions.push(n.failed > 0 ? 'failed' : 'cancelled');
        }
        const signature = actions.join(' ');
        if (signature === group.actions) {
            return;
        }
        group.actions = signature;
        const area = group.element.querySelector('.action-area');
        const parts = [];
        if (n.running > 0) {
            parts.push(makeActionButton('cancel-btn', 'fa-solid fa-times', ' Cancel', () => cancelGroup(group)));
        }
        if (n.ready > 0) {
            parts.push(makeActionButton('download-btn save-all-btn', 'fa-solid fa-download', ' Save all', () => saveGroup(group)));
        }
        const status = document.createElement('span');
        if (actions.includes('failed')) {
            status.className = 'file-status-text failed';
            setIconLabel(status, 'fa-solid fa-triangle-exclamation', ' Not received');
            parts.push(status);
        } else if (actions.includes('cancelled')) {
            status.className = 'file-status-text cancelled';
            setIconLabel(status, 'fa-solid fa-ban', ' Cancelled');
            parts.push(status);
        }
        area.replaceChildren(...parts);
    }

    function drawGroupSaved(group, n, saveError) {
        let place = group.element.querySelector('.file-saved');
        if (!place) {
            place = document.createElement('div');
            place.className = 'file-saved';
            const where = document.createElement('span');
            where.className = 'file-saved-to';
            const show = makeActionButton('show-file-btn', 'fa-solid fa-folder-open', ' Show in folder',
                () => onSavedFile(group.element, 'show_download_in_folder', group.lastSavedPath));
            place.append(where, show);
            group.element.insertBefore(place, group.element.querySelector('.file-group-list'));
        }
        const path = group.lastSavedPath;
        const folder = path.slice(0, Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))) || path;
        const parts = n.saved > 0 ? [`Saved ${countOf(n.saved, 'file', 'files')} to ${folder}`] : [];
        if (n.saveFailed > 0) {
            parts.push(`${n.saveFailed.toLocaleString('en-US')} could not be saved: ${saveError}`);
        }
        place.querySelector('.file-saved-to').textContent = parts.join(' \u00b7 ');
        place.querySelector('.show-file-btn').classList.toggle('hidden', n.saved === 0);
    }

    const GROUP_STATE_WORDS = {
        running: 'arriving', ready: 'received', saving: 'saving', saved: 'saved', failed: 'failed', cancelled: 'cancelled',
    };

    // The list is drawn only while open, and only its first entries.
    function drawGroupList(group) {
        const list = group.element.querySelector('.file-group-list');
        const entries = list.querySelector('ol');
        if (!list.open) {
            entries.replaceChildren();
            return;
        }
        const shown = [];
        for (const m of group.members.values()) {
            if (shown.length === GROUP_LISTED) {
                break;
            }
            const entry = document.createElement('li');
            entry.textContent = `${shownName(m.name)} \u00b7 ${formatFileSize(m.size)} \u00b7 ${GROUP_STATE_WORDS[m.state]}`;
            shown.push(entry);
        }
        if (group.members.size > shown.length) {
            const more = document.createElement('li');
            more.textContent = `and ${(group.members.size - shown.length).toLocaleString('en-US')} more`;
            shown.push(more);
        }
        entries.replaceChildren(...shown);
    }

    function cancelGroup(group) {
        for (const [key, m] of group.members) {
            if (m.state === 'running') {
                directTransfers.cancel('incoming', key);
            }
        }
    }

    function saveGroup(group) {
        for (const m of group.members.values()) {
            if (m.state !== 'ready') {
                continue;
            }
            m.state = 'saving';
            m.saveError = '';
            const saveKey = m.saveKey;
            directTransfers.save(saveKey)
                .catch((error) => onDownloadFailed({ payload: { url: saveKey, error: String(error) } }));
        }
        redrawGroup(group);
    }

    // Progress and endings of a group's transfer go to the group: true when it was one.
    // Bytes alone redraw the group at most every PROGRESS_TEXT_INTERVAL_MS, like a file's item.
    function groupProgress(key, bytes) {
        const group = groupOfKey.get(key);
        if (!group) {
            return false;
        }
        const m = group.members.get(key);
        if (m.state === 'running' && Number.isFinite(bytes)) {
            m.bytes = bytes;
        }
        if (!group.progressTimer) {
            group.progressTimer = setTimeout(() => {
                group.progressTimer = null;
                redrawGroup(group);
            }, PROGRESS_TEXT_INTERVAL_MS);
        }
        return true;
    }

    function groupEnded(key, state, blob) {
        return updateMember(key, (m, group) => {
            groupOfKey.delete(key);
            if (state === 'ready' && blob && blob.directKey) {
                m.state = 'ready';
                m.bytes = m.size;
                m.saveKey = blob.directKey;
                groupOfSaveKey.set(blob.directKey, { group, member: m });
            } else {
                m.state = state === 'cancelled' ? 'cancelled' : 'failed';
            }
        });
    }

    function updateMember(key, change) {
        const group = groupOfKey.get(key);
        if (!group) {
            return false;
        }
        change(group.members.get(key), group);
        redrawGroup(group);
        return true;
    }

    // The host's answer to a group's save: true when it was one.
    function groupSaveAnswered(url, path, error) {
        const saving = groupOfSaveKey.get(url);
        if (!saving) {
            return false;
        }
        const { group, member } = saving;
        if (error === null) {
            groupOfSaveKey.delete(url);
            member.state = 'saved';
            member.saveError = '';
            group.lastSavedPath = path;
        } else {
            member.state = 'ready';
            member.saveError = error;
        }
        redrawGroup(group);
        return true;
    }

    // Online, the addresses of the link's selected candidate pair are candidates too: the peer
    // is known to be reachable there. The host's own addresses serve on a LAN.
    async function selectedCandidatePair() {
        if (currentMode !== 'online' || !peerLink) {
            return null;
        }
        const stats = Array.from((await peerLink.pc.getStats()).values());
        const byId = (id) => stats.find((s) => s.id === id) || {};
        const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId) || {};
        const pair = byId(transport.selectedCandidatePairId);
        const address = (id) => {
            const candidate = byId(id);
            return candidate.address || candidate.ip || null;
        };
        return { local: address(pair.localCandidateId), remote: address(pair.remoteCandidateId) };
    }

    // `code` says why a transfer ended (DropwaveTransfer.endingText has its words).
    function onTransferEnded(direction, key, state, code, blob) {
        if (direction === 'received' && groupEnded(key, state, blob)) {
            return;
        }
        itemClocks.delete(`${direction} ${key}`);
        if (state !== 'ready' && fastEngines.has(key)) {
            fastEngines.delete(key);
        }
        if (state === 'completed') {
            markTransferAsCompleted(key);
        } else if (state === 'ready') {
            completeFileReceive(key, blob);
        } else if (state === 'cancelled') {
            markTransferAsCancelled(key, direction);
        } else {
            markTransferAsFailed(key, direction, endingText(code));
        }
        updateCloseGuard();
    }

    function sendFileAcked(file) {
        const transferId = nextTransferId();
        addFileMessage({ name: file.name, size: file.size, type: file.type, transferId: transferId }, 'sent');
        peerLink.acked.send(file, transferId);
        // This protocol sends one file at a time: the others say they wait their turn.
        const queue = peerLink.acked.sendQueue;
        if (queue.includes(transferId) && queue[0] !== transferId) {
            fileItems.sent.get(transferId).querySelector('.file-transfer-stats').textContent = 'Waiting for the files before it';
        }
    }

    // ---- Files dropped on the window

    // Enter and leave pair up per element under the pointer: the overlay goes when the last
    // leaves, or on the drop.
    let dragDepth = 0;

    function carriesFiles(event) {
        return event.dataTransfer !== null && Array.from(event.dataTransfer.types).includes('Files');
    }

    function canSendNow() {
        return sessionLive() && !viewingEndedSession;
    }

    function hideDropOverlay() {
        dragDepth = 0;
        dropOverlay.classList.add('hidden');
    }

    function onDragEnter(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        dragDepth += 1;
        dropOverlayText.textContent = canSendNow() ? 'Drop files or folders here to send them'
            : 'Files and folders can be sent only during a session';
        dropOverlay.classList.toggle('refused', !canSendNow());
        dropOverlay.classList.remove('hidden');
    }

    // Dragging over the window never lets the webview open a file in place of the page.
    function onDragOver(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        event.dataTransfer.dropEffect = canSendNow() ? 'copy' : 'none';
    }

    function onDragLeave(event) {
        if (!carriesFiles(event)) {
            return;
        }
        dragDepth = Math.max(0, dragDepth - 1);
        if (dragDepth === 0) {
            hideDropOverlay();
        }
    }

    // Files and folders go as if chosen in the dialogs.
    function onDrop(event) {
        if (!carriesFiles(event)) {
            return;
        }
        event.preventDefault();
        hideDropOverlay();
        if (!canSendNow()) {
            updateStatus('Nothing was sent: files can be sent only during a session.');
            return;
        }
        const files = [];
        const folders = [];
        for (const item of Array.from(event.dataTransfer.items)) {
            if (item.kind !== 'file') {
                continue;
            }
            // Entries must be taken while the drop lasts; they are read afterwards.
            const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
            if (entry && entry.isDirectory) {
                folders.push(entry);
                continue;
            }
            const file = item.getAsFile();
            if (file) {
                files.push(file);
            }
        }
        directTransfers.noteDropped(files);
        for (const file of files) {
            whenSendable(() => sendFile(file));
        }
        for (const entry of folders) {
            sendDroppedFolder(entry)
                .catch((error) => updateStatus(`The folder ${shownName(entry.name)} could not be read: ${String(error)}`));
        }
    }

    // A dropped folder the host walked goes by the direct path when it can, read by the host;
    // otherwise the page reads the dropped tree and sends its bytes itself.
    async function sendDroppedFolder(entry) {
        const byHost = peerLink && peerLink.peerSpeaks(FOLDER_PROTOCOL) ? await directTransfers.takeDroppedFolder(entry.name) : null;
        if (byHost) {
            onHostFolderChosen(byHost);
            return;
        }
        const { name, entries } = await readDroppedFolder(entry);
        const folder = folderToSend(name, entries);
        whenSendable(() => sendFile(folder));
    }

    // ---- Start

    function onFilesChosen() {
        directTransfers.noteChosen(Array.from(fileInput.files));
        for (const file of Array.from(fileInput.files)) {
            whenSendable(() => sendFile(file));
        }
        fileInput.value = '';
    }

    // The host's chooser walks the folder itself (following no link) and hands the page its
    // files with their paths in a listing of its own; a webview that lists the folder itself
    // gives each file its path instead.
    function onFolderChosen() {
        const files = Array.from(folderInput.files);
        folderInput.value = '';
        const listed = foldersOfChosenFiles(files);
        if (listed.length > 0) {
            for (const { name, entries } of listed) {
                const folder = folderToSend(name, entries);
                whenSendable(() => sendFile(folder));
            }
            return;
        }
        directTransfers.takeFolderChoice(files).then((choice) => {
            if (!choice) {
                updateStatus('The folder could not be read. Nothing was sent.');
                return;
            }
            const entries = files.map((file, i) => ({ path: choice.paths[i], file }))
                .concat(choice.emptyFolders.map((path) => ({ path })));
            const folder = folderToSend(choice.name, entries, isFolderInfo(choice.folder) && Number.isSafeInteger(choice.size)
                ? { size: choice.size, folder: choice.folder } : null);
            folder.directToken = choice.token;
            whenSendable(() => sendFile(folder));
        });
    }

    // Between two hosts with the direct path, the host reads the folder itself and the page
    // needs none of its files (the webview takes seconds to hand over thousands of them).
    function chooseFolder() {
        if (directTransfers.connected && peerLink && peerLink.peerSpeaks(FOLDER_PROTOCOL)) {
            directTransfers.chooseFolder().catch(() => folderInput.click());
        } else {
            folderInput.click();
        }
    }

    function onHostFolderChosen(choice) {
        if (!isFolderInfo(choice.folder)) {
            return;
        }
        const folder = folderToSend(choice.name, [], { size: choice.size, folder: choice.folder });
        folder.directToken = choice.token;
        folder.blob = () => null;
        whenSendable(() => sendFile(folder));
    }

    function onFolderRefused(event) {
        const refusal = event ? event.payload : null;
        if (isPlainObject(refusal)) {
            updateStatus(`The folder ${shownName(String(refusal.name))} cannot be sent: ${String(refusal.error)}.`);
        }
    }

    function onJoinKeyDown(event) {
        if (event.key === 'Enter' && !joinSessionBtn.disabled) {
            event.preventDefault();
            joinSession();
        }
    }

    function onChatKeyDown(event) {
        if (event.key === 'Enter') {
            event.preventDefault();
            sendText();
        }
    }

    function setupEventListeners() {
        selectOnlineBtn.addEventListener('click', switchToOnlineMode);
        selectLanBtn.addEventListener('click', switchToLanMode);
        createSessionBtn.addEventListener('click', createSession);
        joinSessionBtn.addEventListener('click', joinSession);
        joinCodeInput.addEventListener('keydown', onJoinKeyDown);
        copyCodeBtn.addEventListener('click', copySessionCode);
        toggleLanShareBtn.addEventListener('click', () => {
            toggleLanShare().catch(logFailure('Sharing on the LAN'));
        });
        endSessionBtn.addEventListener('click', endSession);
        lanConsentAccept.addEventListener('click', () => answerConsent(consentRequest, 'accept'));
        lanConsentDecline.addEventListener('click', () => answerConsent(consentRequest, 'decline'));
        autoAcceptBox.addEventListener('change', saveAutoAccept);
        verifyDeviceBtn.addEventListener('click', markVerified);
        identityAcceptBtn.addEventListener('click', acceptChangedIdentity);
        identityEndBtn.addEventListener('click', endSession);
        forgetDevicesBtn.addEventListener('click', forgetDevices);
        rememberedDevices.addEventListener('toggle', refreshRemembered);
        showEndedSessionBtn.addEventListener('click', showEndedSession);
        dismissNoticeBtn.addEventListener('click', () => endedNotice.classList.add('hidden'));
        backToSetupBtn.addEventListener('click', leaveEndedSession);
        // Closing the window ends the session too: the other page is told so.
        window.addEventListener('pagehide', () => sayGoodbye(true));
        selectFileBtn.addEventListener('click', () => {
            directTransfers.noteChooserOpened();
            fileInput.click();
        });
        window.addEventListener('dragenter', onDragEnter);
        window.addEventListener('dragover', onDragOver);
        window.addEventListener('dragleave', onDragLeave);
        window.addEventListener('drop', onDrop);
        fileInput.addEventListener('change', onFilesChosen);
        selectFolderBtn.addEventListener('click', chooseFolder);
        folderInput.addEventListener('change', onFolderChosen);
        sendMessageBtn.addEventListener('click', sendText);
        chatInput.addEventListener('keydown', onChatKeyDown);
        const hostEvents = [['peer-found', onPeerFound], ['peer-lost', onPeerLost],
            ['download-failed', onDownloadFailed], ['download-saved', onDownloadSaved],
            ['close-requested', onCloseRequested], ['folder-refused', onFolderRefused]];
        for (const [name, handler] of hostEvents) {
            listen(name, handler).catch(logFailure(`Listening for ${name}`));
        }
        closeStayBtn.addEventListener('click', () => closeDialog.classList.add('hidden'));
        closeAnywayBtn.addEventListener('click', () => {
            invoke('close_window', {}).catch(logFailure('Closing the window'));
        });
        listen('lan-broadcast-dropped', onLanBroadcastDropped).catch(logFailure('Listening for lan-broadcast-dropped'));
    }

    function initializeApp() {
        setupEventListeners();
        loadAutoAccept();
        showRemembered();
        window.DropwaveDeviceIdentity.openDeviceIdentity().then((identity) => {
            deviceIdentity = identity;
            refreshRemembered();
        }, logFailure('Loading this device\'s identity'));
        switchToOnlineMode();
        directTransfers.probe().catch(logFailure('Asking for the direct path'));
    }

    initializeApp();
});
