import { isPlainObject } from './acked-transfer.js';
import { createAttention } from './attention.js';
import { openDeviceIdentity } from './device-identity.js';
import { isolatedName, logFailure, pageElements } from './dom.js';
import { normalizeSessionCode, shownName } from './format.js';
import { relayServers } from './ice-servers.js';
import { PeerLink } from './peer-link.js';
import { createPlatform } from './platform.js';
import { openReceivedStore, whenOpen } from './received-store.js';
import { endIdentity, safetyNumber } from './safety-number.js';
import { NO_SESSION, SessionList } from './session.js';
import { createTransfers } from './transfers.js';
import { createChatView } from './view-chat.js';
import { createCloseGuard } from './view-close.js';
import { createDevicesView } from './view-devices.js';
import { createDropOverlay } from './view-drop.js';
import { createFileItems } from './view-files.js';
import { createLanView } from './view-lan.js';
import { createSessionHeader } from './view-session.js';
import { createSetupView } from './view-setup.js';

// The app's window or a plain browser: the host's settings and features come through it only.
const platform = createPlatform(window);
const { settings } = platform;

const SIGNALING_OPTIONS = { timeout: 3000, reconnection: false };
const LOCAL_SIGNALING_URL = `http://127.0.0.1:${settings.lanPort}`;
const LAN_CONNECT_ATTEMPTS = 3;
// How long a sharer's person has to accept a device that asks to connect.
const CONSENT_TIMEOUT_MS = 30000;
const LAN_RETRY_DELAY_MS = 500;
const SIX_DIGITS = /^[0-9]{6}$/;
const SAFETY_NUMBER_RETRY_MS = 500;
// Reconnecting to the public server while the setup view shows: first after 1 s, then
// doubling up to 15 s.
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 15000;
const OFFLINE_TEXT = 'Could not connect to public server. Trying again...';
// A peer link that did not open: both pages give up and say so.
const LINK_FAILED_TEXT = 'Could not reach the other device directly. A firewall or network setting may block '
    + 'direct connections; try another network.';
const UNKNOWN_ADDRESS = 'an unknown address';

document.addEventListener('DOMContentLoaded', () => {
    // The page's connection to a signaling server: every peer of the moment is met through it.
    let socket = null;
    // Relay servers the signaling service gave for the session being set up.
    let sessionRelays = [];
    let currentMode = 'online';
    let isLanSharing = false;
    // The peers of the moment (one at most): everything the page holds for each.
    const sessions = new SessionList();
    const current = () => sessions.current;

    const el = pageElements(document);
    const attention = createAttention(window, el.notifyToggle);
    const setup = createSetupView(el, {
        online: () => switchToOnlineMode(),
        lan: () => switchToLanMode(),
        create: () => createSession(),
        join: (code) => joinSession(code),
        showHistory: () => showEndedSession(),
        back: () => setup.showSetup(),
    });
    const updateStatus = setup.updateStatus;
    const lan = createLanView(el, () => isLanSharing, {
        toggleShare: () => {
            toggleLanShare().catch(logFailure('Sharing on the LAN'));
        },
        connect: (name, host, url, button) => {
            connectToLanUser(name, host, url, button).catch(logFailure(`Connecting to ${name}`));
        },
        accept: () => answerConsent(current().consent, 'accept'),
        decline: () => answerConsent(current().consent, 'decline'),
    });
    const devices = createDevicesView(el, window);
    const header = createSessionHeader(el, {
        verify: () => markVerified(),
        acceptChanged: () => acceptChangedIdentity(),
        end: () => endSession(),
    });
    const chat = createChatView(el, {
        send: (text) => sendText(text),
        chooseFiles: () => transfers.chooseFiles(chat.chooseFiles),
        filesChosen: (chosen) => transfers.filesChosen(chosen),
        chooseFolder: () => transfers.chooseFolder(chat.chooseFolder),
        folderChosen: (chosen) => transfers.folderChosen(chosen),
    });
    const files = createFileItems(chat, attention, platform.saving, {
        cancel: (id) => transfers.cancel(id),
        save: (id) => transfers.save(id),
        saved: (id, release) => transfers.saved(id, release),
        changed: () => closeGuard.update(),
    });
    const closeGuard = createCloseGuard(el, platform.closeGuard, files.closeLoss);
    const transfers = createTransfers({
        platform,
        sessions,
        files,
        receivedStore: whenOpen(openReceivedStore()),
        online: () => currentMode === 'online',
        updateStatus,
    });
    const drop = createDropOverlay(el, window, () => canSendNow(), {
        dropped: (droppedFiles, folders) => transfers.dropped(droppedFiles, folders),
        refused: () => updateStatus('Nothing was sent: files can be sent only during a session.'),
    });

    // ---- Views

    function showConnectedView() {
        chat.setEnded(false);
        setup.showConnected();
    }

    function showEndedSession() {
        chat.setEnded(true);
        setup.showHistory();
        chat.scrollToEnd();
    }

    // ---- Signaling

    function connectToSignalingServer(urlOverride = null, auth = null) {
        return new Promise((resolve, reject) => {
            const url = urlOverride || (currentMode === 'online' ? settings.signalingUrl : null);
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
                setup.showCode(String(code));
                updateStatus('Code created...');
            });
            connection.on('error-message', (message) => {
                updateStatus(String(message));
                setup.setButtonsEnabled(true);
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
            const { link } = current();
            if (isPlainObject(data) && link) {
                link.applyAnswer(data.answer);
            }
        });
        connection.on('ice-candidate-received', (data) => {
            const { link } = current();
            if (isPlainObject(data) && link) {
                link.addCandidate(data.candidate);
            }
        });
        // The link decides what the news means for it (a live link outlasts the server).
        connection.on('peer-left', () => {
            const { link } = current();
            if (link) {
                link.peerLeft();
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
        return currentMode === 'online' && current().link === null;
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
            setup.setButtonsEnabled(true);
            connection.on('disconnect', (reason) => {
                // The page's own disconnect (a new connection, End Session) is no loss.
                if (reason === 'io client disconnect' || connection !== socket || !onlineIdle()) {
                    return;
                }
                // The code shown belonged to that connection: it names nothing now.
                setup.forgetCode();
                setup.setButtonsEnabled(true);
                updateStatus(OFFLINE_TEXT);
                scheduleReconnect();
            });
        }, () => {
            if (currentMode !== 'online') {
                return;
            }
            updateStatus(OFFLINE_TEXT);
            setup.setButtonsEnabled(true);
            scheduleReconnect();
        });
    }

    // Who the session's peer is, where known (LAN); no session has nobody to forget.
    function setPeer(session, name, address) {
        if (session !== NO_SESSION) {
            session.name = name;
            session.address = address;
        }
    }

    function switchToOnlineMode() {
        currentMode = 'online';
        setPeer(current(), '', '');
        if (platform.lan) {
            platform.lan.stop().catch(logFailure('Stopping the LAN services'));
        }
        isLanSharing = false;
        lan.setShareState(false, '');
        setup.switchModeView('online');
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
        setup.setButtonsEnabled(false);
        socket.emit('create-room');
    }

    function joinSession(text) {
        const code = normalizeSessionCode(text);
        if (!SIX_DIGITS.test(code)) {
            updateStatus('Please enter a valid 6-digit code.');
            return;
        }
        if (!serverReachable()) {
            return;
        }
        setup.setButtonsEnabled(false);
        socket.emit('join-room', code);
    }

    // Tells the other page that this side ends the session (`closing`: by closing the window),
    // so it can say so.
    function sayGoodbye(closing = false) {
        const { link } = current();
        return link !== null && link.sayGoodbye(closing);
    }

    function endSession() {
        if (!current().live && chat.viewingEnded) {
            setup.showSetup();
            return;
        }
        const graceful = sayGoodbye(false);
        if (socket && socket.connected) {
            socket.disconnect();
        }
        resetToSetupView('you', graceful);
    }

    // `cause` (who ended a live session) leaves a notice; `graceful` keeps the old link up
    // a moment for the goodbye just sent. The session is over.
    function resetToSetupView(cause = null, graceful = false) {
        const session = current();
        const { link } = session;
        const wasLive = session.live;
        setup.reset();
        endConsent();
        endLink(graceful);
        setPeer(session, '', '');
        if (wasLive && cause) {
            setup.showEndedNotice(cause, link.interrupted + session.directCutOff);
        }
        sessions.close(session);
        if (currentMode === 'online') {
            switchToOnlineMode();
        } else {
            switchToLanMode();
        }
    }

    // ---- LAN mode

    function startLanDiscovery() {
        platform.lan.startDiscovery().catch(logFailure('Starting LAN discovery'));
        lan.searching();
    }

    function switchToLanMode() {
        currentMode = 'offline-lan';
        clearTimeout(reconnectTimer);
        if (socket) {
            socket.disconnect();
        }
        setup.switchModeView('lan');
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

    // The host's per-run secret: with it, and only with it, this page takes the sharer's seat
    // on its own LAN server. A fresh object per attempt: the client keeps the one it is given.
    function ownServerAuth() {
        return settings.lanSeat !== '' ? { seat: settings.lanSeat } : null;
    }

    // Entering LAN mode drops the signaling connection; a device that is still shared goes
    // back to its own server, or nobody could reach it while the page says it is shared.
    function rejoinOwnServer() {
        const name = lan.sharedName();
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
            await platform.lan.stop();
            if (socket) {
                socket.disconnect();
            }
            isLanSharing = false;
            lan.setShareState(false, '');
            updateStatus('Sharing stopped. Now searching...');
            startLanDiscovery();
            return;
        }
        updateStatus('Starting broadcast...');
        const result = await platform.lan.startBroadcast();
        if (!isPlainObject(result) || result.success !== true) {
            updateStatus(`Error: ${isPlainObject(result) ? result.error : result}`);
            return;
        }
        const name = String(result.name);
        isLanSharing = true;
        lan.setShareState(true, name);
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
        await platform.lan.stop();
        if (isLanSharing) {
            lan.setShareState(false, '');
            isLanSharing = false;
        }
        setPeer(sessions.open(), name, host);
        const auth = () => (settings.deviceName ? { name: settings.deviceName } : null);
        connectWithAttempts(url, LAN_CONNECT_ATTEMPTS, () => true, auth()).then(() => {
            // Usable again once this session is over; the setup view is hidden until then.
            connectBtn.disabled = false;
            if (!current().link) {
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
            address: typeof data.address === 'string' && data.address ? data.address : UNKNOWN_ADDRESS,
            name: typeof data.name === 'string' ? data.name : '',
        };
        request.timer = setTimeout(() => answerConsent(request, 'timeout'), CONSENT_TIMEOUT_MS);
        request.onDisconnect = () => endConsent();
        connection.on('disconnect', request.onDisconnect);
        sessions.open().consent = request;
        const trusted = devices.verifiedNamed(request.name);
        if (devices.autoAccept() && trusted) {
            answerConsent(request, 'accept', trusted.identity);
            return;
        }
        lan.showConsent([...describeAsker(request), ' wants to connect to this device.']);
        updateStatus('Connection request from ', ...describeAsker(request), ': accept or decline.');
    }

    function endConsent() {
        const session = current();
        const request = session.consent;
        lan.hideConsent();
        if (request) {
            session.consent = null;
            clearTimeout(request.timer);
            request.connection.off('disconnect', request.onDisconnect);
        }
    }

    // `answer`: 'accept', 'decline' or 'timeout'. Declining leaves sharing on. `trustedAs`: the
    // identity of the verified device the asker was let in as without asking; the link must
    // show that very identity.
    function answerConsent(request, answer, trustedAs = null) {
        if (!request || request !== current().consent) {
            return;
        }
        endConsent();
        if (answer === 'accept') {
            setPeer(current(), request.name || request.address, request.address === UNKNOWN_ADDRESS ? '' : request.address);
            updateStatus('Accepted ', ...(trustedAs ? ['verified device '] : []), ...describeAsker(request), '. Connecting...');
            createPeerConnection(true, request.peerId, null);
            current().expectedIdentity = trustedAs;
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
        const { name } = current();
        const who = name ? isolatedName(name) : 'The other device';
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

    // Ends the current link: it reports nothing more, and its unfinished transfers end
    // cancelled so that nothing of a later link lands in them.
    function endLink(graceful = false) {
        const session = current();
        const { link } = session;
        if (session !== NO_SESSION) {
            session.link = null;
        }
        transfers.linkEnded();
        if (link) {
            link.close({ graceful });
        }
        clearLinkIdentity(session);
    }

    function createPeerConnection(isInitiator, peerSocketId, offer) {
        endLink();
        const session = sessions.open();
        session.directCutOff = 0;
        const iceServers = currentMode === 'online' ? settings.iceServers.concat(sessionRelays) : [];
        const options = transfers.linkOptions();
        const link = new PeerLink({
            initiator: isInitiator,
            offer,
            iceServers,
            certificates: devices.identity ? [devices.identity.certificate] : [],
            signal: (name, body) => emitSignal(name, { target: peerSocketId, ...body }),
            transfers: options.transfers,
            protocols: options.protocols,
            events: {
                opened: () => onLinkOpened(link),
                ended: onLinkEnded,
                message: onControlMessage,
                ...options.events,
            },
        });
        session.link = link;
        transfers.linkStarted(link);
        clearTimeout(reconnectTimer);
        updateStatus('Connecting to the other device...');
        link.start();
    }

    function onLinkOpened(link) {
        showConnectedView();
        updateStatus('Session active.');
        // Until the other device is looked up among those met before, what is sent waits.
        if (devices.identity) {
            current().sendHold = 'checking';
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
        setup.showNotice(LINK_FAILED_TEXT, false);
    }

    // ---- Who is at the other end

    // The code comes from the certificates this link really uses; a link ended meanwhile
    // leaves the view to its successor.
    function showLinkIdentity(link) {
        const session = current();
        header.showPeerName(session, false);
        if (!link || session.safetyShownFor === link) {
            return;
        }
        session.safetyShownFor = link;
        const { local, remote } = link.descriptions();
        safetyNumber(local, remote).then((code) => {
            if (link.closed) {
                return;
            }
            if (!code) {
                // A description not in place yet: look again shortly.
                session.safetyShownFor = null;
                setTimeout(() => {
                    if (!link.closed) {
                        showLinkIdentity(link);
                    }
                }, SAFETY_NUMBER_RETRY_MS);
                return;
            }
            header.showSafetyNumber(code);
            recognisePeer(session, link, remote);
        }, (error) => {
            logFailure('Computing the safety number')(error);
            if (link.closed) {
                return;
            }
            // Without a number nothing can be compared; the certificate still finds a device
            // met before, and what waits goes (or stays held) as that lookup says.
            header.showSafetyNumberFailed();
            recognisePeer(session, link, remote, false);
        });
    }

    function clearLinkIdentity(session) {
        if (session !== NO_SESSION) {
            session.clearIdentity();
        }
        header.clear();
        chat.setSendingEnabled(true);
        devices.refresh();
    }

    function releaseSends(session) {
        session.sendHold = null;
        chat.setSendingEnabled(true);
        session.releaseSends();
    }

    // The other end's certificate says which device it is; its name and address only find the
    // record of a device met before when the certificate is new. `comparable`: a safety
    // number is shown, so the device can be marked as verified.
    function recognisePeer(session, link, remoteSdp, comparable = true) {
        const identity = endIdentity(remoteSdp);
        const expected = session.expectedIdentity;
        const store = devices.identity;
        if (!store || !identity) {
            releaseSends(session);
            return;
        }
        const peer = { identity, name: session.name, address: session.address };
        store.recognise(peer).then((found) => {
            if (link.closed || link !== current().link) {
                return;
            }
            if (expected !== null && identity !== expected) {
                turnAway(session.name);
                return;
            }
            session.peer = { link, peer, comparable };
            if (found.status === 'changed') {
                showChangedIdentity(session, found.previous);
                return;
            }
            store.remember(peer).then(devices.refresh, logFailure('Remembering the other device'));
            header.showVerified(session, found.status === 'verified', comparable);
            releaseSends(session);
        }, (error) => {
            logFailure('Looking up the other device')(error);
            releaseSends(session);
        });
    }

    function markVerified() {
        const session = current();
        const known = session.peer;
        const store = devices.identity;
        if (!known || !known.comparable || !store) {
            return;
        }
        store.remember(known.peer).then(() => store.markVerified(known.peer.identity)).then(() => {
            if (current().peer === known) {
                header.showVerified(current(), true);
            }
            devices.refresh();
        }, logFailure('Marking the device as verified'));
    }

    // A new certificate under the name (or verified address) of a device met before: said
    // plainly, and nothing goes out until the person chooses to continue.
    function showChangedIdentity(session, previous) {
        session.sendHold = 'changed';
        chat.setSendingEnabled(false);
        header.showChangedIdentity(previous);
    }

    function acceptChangedIdentity() {
        const session = current();
        const known = session.peer;
        if (!known || session.sendHold !== 'changed') {
            return;
        }
        header.acceptChangedIdentity(known.comparable);
        devices.identity.remember(known.peer).then(devices.refresh, logFailure('Remembering the other device'));
        releaseSends(session);
    }

    // A joiner let in as a verified device came with another certificate: it is sent away.
    function turnAway(name) {
        const graceful = sayGoodbye(false);
        resetToSetupView(null, graceful);
        setup.showNotice('', false, [isolatedName(name),
            ' came with another safety number than the verified device of that name, so it was not let in.']);
    }

    // ---- Chat

    function sendText(text) {
        const session = current();
        const { link } = session;
        if (/^\s*$/.test(text) || !link || !link.controlOpen()) {
            return;
        }
        if (session.sendHold) {
            chat.clearInput();
            session.heldSends.push(() => sendChat(text));
            return;
        }
        sendChat(text);
    }

    function sendChat(text) {
        const { link } = current();
        if (!link || !link.controlOpen()) {
            return;
        }
        try {
            link.sendControl({ type: 'text_message', content: text });
        } catch (error) {
            // The channel is closing under it: the text stays in the field, and the channel's
            // close ends the link.
            logFailure('Sending a chat message')(error);
            return;
        }
        chat.addText(text, 'sent');
        chat.clearInput(text);
    }

    // The control messages that the link and its engines leave to the views.
    function onControlMessage(message) {
        if (message.type === 'text_message' && typeof message.content === 'string') {
            chat.addText(message.content, 'received');
            attention.message(message.content);
        }
    }

    function canSendNow() {
        return current().live && !chat.viewingEnded;
    }

    function onFolderRefused(event) {
        const refusal = event ? event.payload : null;
        if (isPlainObject(refusal)) {
            updateStatus(`The folder ${shownName(String(refusal.name))} cannot be sent: ${String(refusal.error)}.`);
        }
    }

    // ---- Start

    function setupEventListeners() {
        setup.listen();
        lan.listen();
        devices.listen();
        header.listen();
        // Closing the window ends the session too: the other page is told so.
        window.addEventListener('pagehide', () => sayGoodbye(true));
        drop.listen();
        chat.listen();
        if (platform.lan) {
            platform.lan.onPeerFound(lan.onPeerFound);
            platform.lan.onPeerLost(lan.onPeerLost);
        }
        if (platform.saving) {
            platform.saving.onFailed(files.onDownloadFailed);
            platform.saving.onSaved(files.onDownloadSaved);
        }
        closeGuard.listen();
        if (platform.files) {
            platform.files.onFolderRefused(onFolderRefused);
        }
        if (platform.lan) {
            platform.lan.onBroadcastDropped(onLanBroadcastDropped);
        }
    }

    function initializeApp() {
        // What the platform lacks is not offered at all.
        setup.offerLan(platform.lan !== null);
        setupEventListeners();
        devices.loadAutoAccept();
        devices.show();
        openDeviceIdentity().then(devices.setIdentity, logFailure('Loading this device\'s identity'));
        switchToOnlineMode();
        transfers.probe().catch(logFailure('Asking for the direct path'));
    }

    if (platform.ready) {
        platform.ready.then(initializeApp);
    } else {
        initializeApp();
    }
});
