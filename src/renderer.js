'use strict';

// The host injects its bridge before any page script runs.
const invoke = window.dropwaveHost.invoke.bind(window.dropwaveHost);
const listen = window.dropwaveHost.event.listen.bind(window.dropwaveHost.event);

const PUBLIC_SIGNALING_SERVER_URL = window.dropwaveHost.settings.signalingUrl;
const LOCAL_SIGNALING_PORT = 3004;
const MIN_CHUNK_SIZE = 16 * 1024;
const MAX_CHUNK_SIZE = 256 * 1024;
// An empty STUN setting leaves the list empty: host candidates still pair on one network.
const ICE_SERVERS = window.dropwaveHost.settings.stunUrl ? [{ urls: window.dropwaveHost.settings.stunUrl }] : [];

const SIGNALING_OPTIONS = { timeout: 3000, reconnection: false };
const ACK_POLL_INTERVAL_MS = 50;
const FAST_ACK_MS = 100;
const SLOW_ACK_MS = 500;
const LOCAL_SIGNALING_URL = `http://127.0.0.1:${LOCAL_SIGNALING_PORT}`;
const LAN_CONNECT_ATTEMPTS = 3;
const LAN_RETRY_DELAY_MS = 500;
const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];
const SIX_DIGITS = /^[0-9]{6}$/;
// Addresses from discovery go into a URL: only plain host names, IPv4 and IPv6 literals.
const LAN_HOST = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/;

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

function percentOf(part, whole) {
    return Math.round((part / whole) * 100);
}

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isFileInfo(info) {
    return isPlainObject(info) && typeof info.name === 'string' && Number.isSafeInteger(info.size)
        && info.size >= 0 && typeof info.type === 'string';
}

function makeIcon(classes) {
    const icon = document.createElement('i');
    icon.className = classes;
    return icon;
}

// Icon, then the text (which carries its own leading blank).
function setIconLabel(element, iconClasses, text) {
    element.replaceChildren(makeIcon(iconClasses), document.createTextNode(text));
}

document.addEventListener('DOMContentLoaded', () => {
    let peerConnection = null;
    let controlChannel = null;
    let dataChannel = null;
    let socket = null;
    let peerId = null;
    const incomingFiles = new Map();
    const activeTransfers = new Map();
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
    const chatInput = getEl('chat-input');
    const sendMessageBtn = getEl('send-message-btn');
    const endSessionBtn = getEl('end-session-btn');

    // Outgoing transfers in announcement order; only the first one sends bytes, since
    // binary messages carry no identifier and the receiver fills files in that order.
    const sendQueue = [];
    // File items by direction: both pages pick identifiers from their own clocks.
    const fileItems = { sent: new Map(), received: new Map() };
    let lastTransferStamp = 0;

    // ---- Status line and views

    function updateStatus(text) {
        statusMessage.textContent = text;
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

    function showConnectedView() {
        hideElement(setupView);
        showElement(connectedView);
    }

    function showSetupView() {
        hideElement(connectedView);
        showElement(setupView);
        sessionCodeDisplay.classList.add('hidden');
        setSetupButtonsEnabled(true);
    }

    // ---- Signaling

    function connectToSignalingServer(urlOverride = null) {
        return new Promise((resolve, reject) => {
            const url = urlOverride || (currentMode === 'online' ? PUBLIC_SIGNALING_SERVER_URL : null);
            if (!url) {
                reject(new Error('No URL provided'));
                return;
            }
            if (socket) {
                socket.disconnect();
            }
            // A fresh options object: the client keeps and amends the one it is given.
            const connection = io(url, { ...SIGNALING_OPTIONS });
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
        connection.on('peer-joined', (data) => {
            if (isPlainObject(data) && typeof data.peerId === 'string') {
                createPeerConnection(true, data.peerId, null);
            }
        });
        connection.on('offer-received', (data) => {
            if (isPlainObject(data) && typeof data.from === 'string') {
                createPeerConnection(false, data.from, data.offer);
            }
        });
        connection.on('answer-received', (data) => {
            if (isPlainObject(data)) {
                applyAnswer(data.answer);
            }
        });
        connection.on('ice-candidate-received', (data) => {
            if (isPlainObject(data)) {
                addCandidate(data.candidate);
            }
        });
        connection.on('peer-left', () => {
            updateStatus('Peer has left the session.');
            resetToSetupView();
        });
    }

    // ---- Online mode

    function switchToOnlineMode() {
        currentMode = 'online';
        invoke('stop_lan_services', {}).catch(() => {});
        isLanSharing = false;
        setShareButtonState(false, '');
        switchModeView('online');
        updateStatus('Connecting to public server...');
        connectToSignalingServer().then(() => {
            updateStatus('Ready. Create or join a session.');
            setSetupButtonsEnabled(true);
        }, () => {
            updateStatus('Could not connect to public server.');
        });
    }

    function createSession() {
        setSetupButtonsEnabled(false);
        if (socket) {
            socket.emit('create-room');
        }
    }

    function joinSession() {
        const code = joinCodeInput.value.trim();
        if (!SIX_DIGITS.test(code)) {
            updateStatus('Please enter a valid 6-digit code.');
            return;
        }
        setSetupButtonsEnabled(false);
        if (socket) {
            socket.emit('join-room', code);
        }
    }

    function copySessionCode() {
        if (navigator.clipboard) {
            navigator.clipboard.writeText(sessionCodeText.textContent).catch(() => {});
        }
    }

    function endSession() {
        if (socket && socket.connected) {
            socket.disconnect();
        }
        if (peerConnection) {
            peerConnection.close();
        }
        resetToSetupView();
    }

    function resetToSetupView() {
        showSetupView();
        endLink();
        if (currentMode === 'online') {
            switchToOnlineMode();
        } else {
            switchToLanMode();
        }
    }

    // ---- LAN mode

    function setShareButtonState(sharing, name) {
        toggleLanShareBtn.querySelector('span').textContent = sharing ? 'Stop Sharing' : 'Share This Device';
        toggleLanShareBtn.classList.toggle('sharing', sharing);
        if (sharing) {
            lanSharingStatus.querySelector('strong').textContent = name;
        }
        lanSharingStatus.classList.toggle('hidden', !sharing);
    }

    function startLanDiscovery() {
        invoke('start-lan-discovery', {}).catch(() => {});
    }

    function switchToLanMode() {
        currentMode = 'offline-lan';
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
    function connectWithAttempts(url, attempts, stillWanted) {
        return connectToSignalingServer(url).catch((error) => {
            if (attempts <= 1 || !stillWanted()) {
                throw error;
            }
            return new Promise((resolve) => {
                setTimeout(resolve, LAN_RETRY_DELAY_MS);
            }).then(() => {
                if (!stillWanted()) {
                    throw error;
                }
                return connectWithAttempts(url, attempts - 1, stillWanted);
            });
        });
    }

    // Entering LAN mode drops the signaling connection; a device that is still shared goes
    // back to its own server, or nobody could reach it while the page says it is shared.
    function rejoinOwnServer() {
        const name = lanSharingStatus.querySelector('strong').textContent;
        const stillWanted = () => currentMode === 'offline-lan' && isLanSharing;
        connectWithAttempts(LOCAL_SIGNALING_URL, LAN_CONNECT_ATTEMPTS, stillWanted).then(() => {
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
            await connectToSignalingServer(LOCAL_SIGNALING_URL);
        } catch {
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

    function showLanPlaceholder() {
        const placeholder = document.createElement('p');
        placeholder.className = 'placeholder-text';
        placeholder.textContent = 'Searching for users...';
        lanUserList.replaceChildren(placeholder);
    }

    function onPeerFound(event) {
        const service = event ? event.payload : null;
        if (!isPlainObject(service) || typeof service.name !== 'string') {
            return;
        }
        if (lanUserList.querySelector('.placeholder-text')) {
            lanUserList.replaceChildren();
        }
        if (isLanSharing && service.name === lanSharingStatus.querySelector('strong').textContent) {
            return;
        }
        const host = String(service.host);
        if (findLanUserItem(service.name) || !LAN_HOST.test(host)
            || !Number.isInteger(service.port) || service.port < 1 || service.port > 65535) {
            return;
        }
        const item = document.createElement('div');
        item.className = 'lan-user-item';
        item.id = `lan-user-${service.name}`;
        const label = document.createElement('span');
        label.className = 'user-name';
        label.textContent = service.name;
        const connectBtn = document.createElement('button');
        connectBtn.className = 'button-primary connect-btn';
        connectBtn.textContent = 'Connect';
        connectBtn.onclick = () => {
            connectToLanUser(service.name, `http://${host}:${service.port}`, connectBtn).catch(() => {});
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
        if (lanUserList.childNodes.length === 0) {
            showLanPlaceholder();
        }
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

    async function connectToLanUser(name, url, connectBtn) {
        updateStatus(`Connecting to ${name}...`);
        connectBtn.disabled = true;
        await invoke('stop_lan_services', {});
        if (isLanSharing) {
            setShareButtonState(false, '');
            isLanSharing = false;
        }
        connectWithAttempts(url, LAN_CONNECT_ATTEMPTS, () => true).then(() => {
            // Usable again once this session is over; the setup view is hidden until then.
            connectBtn.disabled = false;
        }, () => {
            updateStatus('Connection failed after multiple attempts.');
            connectBtn.disabled = false;
        });
    }

    // ---- Peer link

    function emitSignal(name, payload) {
        if (socket) {
            socket.emit(name, payload);
        }
    }

    // Ends the current link: its channels' late events are ignored from here on (they
    // check the connection they belong to), and its unfinished transfers end cancelled
    // so that nothing of a later link lands in them.
    function endLink() {
        if (peerConnection) {
            peerConnection.close();
            peerConnection = null;
        }
        dropTransfers();
    }

    async function createPeerConnection(isInitiator, peerSocketId, offer) {
        endLink();
        peerId = peerSocketId;
        const link = new RTCPeerConnection({ iceServers: ICE_SERVERS });
        peerConnection = link;
        link.onicecandidate = (event) => {
            if (event.candidate && link === peerConnection) {
                emitSignal('ice-candidate', { target: peerId, candidate: event.candidate });
            }
        };
        try {
            if (isInitiator) {
                controlChannel = link.createDataChannel('controlChannel', { ordered: true });
                dataChannel = link.createDataChannel('dataChannel', { ordered: true });
                setupDataChannelHandlers();
                const description = await link.createOffer();
                await link.setLocalDescription(description);
                if (link === peerConnection) {
                    emitSignal('offer', { target: peerId, offer: description });
                }
                return;
            }
            let announcedControl = null;
            let announcedData = null;
            link.ondatachannel = (event) => {
                if (link !== peerConnection) {
                    return;
                }
                if (event.channel.label === 'controlChannel') {
                    announcedControl = event.channel;
                    controlChannel = event.channel;
                } else if (event.channel.label === 'dataChannel') {
                    announcedData = event.channel;
                    dataChannel = event.channel;
                } else {
                    return;
                }
                if (announcedControl && announcedData) {
                    setupDataChannelHandlers();
                    openRule();
                }
            };
            await link.setRemoteDescription(new RTCSessionDescription(offer));
            const answer = await link.createAnswer();
            await link.setLocalDescription(answer);
            if (link === peerConnection) {
                emitSignal('answer', { target: peerId, answer: answer });
            }
        } catch {
            // A failed negotiation step is not reported: the channels never open.
        }
    }

    function applyAnswer(answer) {
        if (!peerConnection) {
            return;
        }
        try {
            peerConnection.setRemoteDescription(new RTCSessionDescription(answer)).catch(() => {});
        } catch {
            // a malformed description is ignored
        }
    }

    function addCandidate(candidate) {
        if (!peerConnection) {
            return;
        }
        try {
            peerConnection.addIceCandidate(new RTCIceCandidate(candidate)).catch(() => {});
        } catch {
            // a malformed candidate is ignored
        }
    }

    function openRule() {
        if (controlChannel && dataChannel && controlChannel.readyState === 'open'
            && dataChannel.readyState === 'open') {
            showConnectedView();
            updateStatus('Session active.');
        }
    }

    function closeRule() {
        updateStatus('Peer has disconnected.');
        resetToSetupView();
    }

    function setupDataChannelHandlers() {
        const link = peerConnection;
        const current = () => link !== null && link === peerConnection;
        for (const channel of [controlChannel, dataChannel]) {
            channel.onopen = () => {
                if (current()) {
                    openRule();
                }
            };
            channel.onclose = () => {
                if (current()) {
                    closeRule();
                }
            };
        }
        controlChannel.onmessage = (event) => {
            if (current()) {
                handleControlMessage(event);
            }
        };
        // Chunks are read as array buffers whatever the webview's default binary type is.
        dataChannel.binaryType = 'arraybuffer';
        dataChannel.onmessage = (event) => {
            if (current()) {
                handleDataMessage(event);
            }
        };
    }

    // ---- Control messages and chat

    function isOpen(channel) {
        return channel !== null && channel.readyState === 'open';
    }

    function sendControlMessage(message) {
        controlChannel.send(JSON.stringify(message));
    }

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
        if (/^\s*$/.test(text) || !isOpen(controlChannel)) {
            return;
        }
        try {
            sendControlMessage({ type: 'text_message', content: text });
        } catch {
            return;
        }
        addTextMessage(text, 'sent');
        chatInput.value = '';
    }

    function handleControlMessage(event) {
        if (typeof event.data !== 'string') {
            return;
        }
        let message = null;
        try {
            message = JSON.parse(event.data);
        } catch {
            return;
        }
        if (!isPlainObject(message)) {
            return;
        }
        switch (message.type) {
            case 'text_message':
                if (typeof message.content === 'string') {
                    addTextMessage(message.content, 'received');
                }
                break;
            case 'file_metadata':
                if (typeof message.transferId === 'string' && isFileInfo(message.fileInfo)) {
                    receiveAnnouncement(message.transferId, message.fileInfo);
                }
                break;
            case 'chunk-ack':
                receiveAck(message.transferId);
                break;
            case 'file_cancel':
                if (typeof message.transferId === 'string') {
                    receiveCancel(message.transferId);
                }
                break;
            default:
                break;
        }
    }

    // ---- File items

    function addFileMessage(fileInfo, direction) {
        const item = document.createElement('div');
        item.className = `file-message ${direction}`;
        item.id = `transfer-${fileInfo.transferId}`;

        const info = document.createElement('div');
        info.className = 'file-info';
        const icon = document.createElement('div');
        icon.className = 'file-icon';
        icon.append(makeIcon('fa-solid fa-file-lines'));
        const details = document.createElement('div');
        details.className = 'file-details';
        const name = document.createElement('span');
        name.className = 'file-name';
        name.textContent = fileInfo.name;
        const size = document.createElement('span');
        size.className = 'file-size';
        size.textContent = formatFileSize(fileInfo.size);
        details.append(name, size);
        info.append(icon, details);

        const progress = document.createElement('progress');
        progress.className = 'file-progress';
        progress.max = 100;
        progress.value = 0;

        const actionArea = document.createElement('div');
        actionArea.className = 'action-area';
        const button = document.createElement('button');
        if (direction === 'sent') {
            button.className = 'cancel-btn';
            setIconLabel(button, 'fa-solid fa-times', ' Cancel');
            button.onclick = () => cancelFileTransfer(fileInfo.transferId);
        } else {
            button.className = 'download-btn';
            button.disabled = true;
            setIconLabel(button, 'fa-solid fa-spinner fa-spin', ' Receiving...');
        }
        actionArea.append(button);

        item.append(info, progress, actionArea);
        fileItems[direction].set(fileInfo.transferId, item);
        chatHistory.append(item);
        scrollHistoryToEnd();
    }

    function updateFileProgress(transferId, progress, direction) {
        const item = fileItems[direction].get(transferId);
        if (item) {
            item.querySelector('.file-progress').value = progress;
        }
    }

    function showEndState(item, stateClass, iconClasses, text) {
        item.querySelector('.file-progress').classList.add('hidden');
        const status = document.createElement('span');
        status.className = `file-status-text ${stateClass}`;
        setIconLabel(status, iconClasses, text);
        item.querySelector('.action-area').replaceChildren(status);
    }

    function markTransferAsCompleted(transferId) {
        const item = fileItems.sent.get(transferId);
        if (item) {
            showEndState(item, 'completed', 'fa-solid fa-check-circle', ' Completed');
        }
    }

    function markTransferAsCancelled(transferId, direction) {
        const item = fileItems[direction].get(transferId);
        if (item) {
            showEndState(item, 'cancelled', 'fa-solid fa-ban', ' Cancelled');
            item.classList.add('cancelled');
        }
    }

    function completeFileReceive(transferId, blob) {
        const item = fileItems.received.get(transferId);
        if (!item) {
            return;
        }
        item.querySelector('.file-progress').classList.add('hidden');
        const url = URL.createObjectURL(blob);
        const button = item.querySelector('.download-btn');
        button.disabled = false;
        setIconLabel(button, 'fa-solid fa-download', ' Download');
        button.onclick = () => {
            const link = document.createElement('a');
            link.href = url;
            link.download = item.querySelector('.file-name').textContent;
            document.body.append(link);
            link.click();
            link.remove();
        };
    }

    // ---- Sending files

    // Clock milliseconds, bumped past the last one so that files started together differ.
    function nextTransferId() {
        lastTransferStamp = Math.max(Date.now(), lastTransferStamp + 1);
        return `file-${lastTransferStamp}`;
    }

    function sendFile(file) {
        if (!isOpen(dataChannel)) {
            return;
        }
        const transferId = nextTransferId();
        const fileInfo = { name: file.name, size: file.size, type: file.type, transferId: transferId };
        const record = {
            status: 'sending',
            ackReceived: true,
            currentChunkSize: MIN_CHUNK_SIZE,
            lastAckTime: Date.now(),
            file: file,
            offset: 0,
            // The slice being read or held: [readStart, readEnd) of the file.
            reader: null,
            readStart: 0,
            readEnd: 0,
            readBuffer: null,
            sendWhenRead: false,
            timer: null,
            lastSendTime: 0,
            cancelPending: false,
        };
        activeTransfers.set(transferId, record);
        addFileMessage(fileInfo, 'sent');
        try {
            sendControlMessage({ type: 'file_metadata', fileInfo: fileInfo, transferId: transferId });
        } catch {
            cancelFileTransfer(transferId);
            return;
        }
        if (file.size === 0) {
            // Nothing to send: announcing it is the whole transfer.
            markTransferAsCompleted(transferId);
            activeTransfers.delete(transferId);
            return;
        }
        sendQueue.push(transferId);
        if (sendQueue.length === 1) {
            startTransfer(transferId);
        }
    }

    function startTransfer(transferId) {
        const record = activeTransfers.get(transferId);
        record.lastAckTime = Date.now();
        sendNextChunk(transferId);
    }

    function discardRead(record) {
        if (record.reader && record.reader.readyState === FileReader.LOADING) {
            record.reader.abort();
        }
        record.reader = null;
        record.readBuffer = null;
        record.sendWhenRead = false;
    }

    // Removes a finished or cancelled transfer and lets the next queued file send.
    function finishTransfer(transferId) {
        const record = activeTransfers.get(transferId);
        if (record) {
            clearTimeout(record.timer);
            discardRead(record);
        }
        activeTransfers.delete(transferId);
        const position = sendQueue.indexOf(transferId);
        if (position >= 0) {
            sendQueue.splice(position, 1);
        }
        if (position === 0 && sendQueue.length > 0) {
            startTransfer(sendQueue[0]);
        }
    }

    function readSlice(transferId, record, start, size) {
        const reader = new FileReader();
        record.reader = reader;
        record.readStart = start;
        record.readEnd = Math.min(start + size, record.file.size);
        record.readBuffer = null;
        reader.onload = () => {
            if (record.reader === reader) {
                onSliceRead(transferId, record);
            }
        };
        reader.onerror = () => {
            if (record.reader === reader) {
                const waiting = record.sendWhenRead;
                discardRead(record);
                cancelFileTransfer(transferId);
                if (waiting) {
                    sendNextChunk(transferId);
                }
            }
        };
        reader.readAsArrayBuffer(record.file.slice(record.readStart, record.readEnd));
    }

    function sendNextChunk(transferId) {
        const record = activeTransfers.get(transferId);
        if (!record) {
            return;
        }
        clearTimeout(record.timer);
        record.timer = null;
        if (!record.ackReceived) {
            record.timer = setTimeout(() => sendNextChunk(transferId), ACK_POLL_INTERVAL_MS);
            return;
        }
        if (record.status === 'cancelled') {
            finishTransfer(transferId);
            return;
        }
        const elapsed = Date.now() - record.lastAckTime;
        if (elapsed < FAST_ACK_MS) {
            record.currentChunkSize = Math.min(record.currentChunkSize * 2, MAX_CHUNK_SIZE);
        } else if (elapsed > SLOW_ACK_MS) {
            record.currentChunkSize = Math.max(record.currentChunkSize / 2, MIN_CHUNK_SIZE);
        }
        // The slice read ahead while waiting serves when the rule chose the same one.
        const end = Math.min(record.offset + record.currentChunkSize, record.file.size);
        if (record.reader && record.readStart === record.offset && record.readEnd === end) {
            if (record.readBuffer) {
                transmitSlice(transferId, record);
            } else {
                record.sendWhenRead = true;
            }
            return;
        }
        discardRead(record);
        record.sendWhenRead = true;
        readSlice(transferId, record, record.offset, record.currentChunkSize);
    }

    function onSliceRead(transferId, record) {
        record.readBuffer = record.reader.result;
        if (!record.sendWhenRead) {
            return;
        }
        if (record.status === 'cancelled') {
            finishTransfer(transferId);
            return;
        }
        transmitSlice(transferId, record);
    }

    function transmitSlice(transferId, record) {
        const buffer = record.readBuffer;
        record.reader = null;
        record.readBuffer = null;
        record.sendWhenRead = false;
        if (!isOpen(dataChannel)) {
            return;
        }
        try {
            dataChannel.send(buffer);
            record.lastSendTime = Date.now();
            record.offset += buffer.byteLength;
            record.ackReceived = false;
            updateFileProgress(transferId, percentOf(record.offset, record.file.size), 'sent');
        } catch {
            cancelFileTransfer(transferId);
            sendNextChunk(transferId);
            return;
        }
        if (record.offset < record.file.size) {
            // Read the next slice while the acknowledgement travels, at the size the rule
            // picks when it comes back in time; one slice is held at the most.
            readSlice(transferId, record, record.offset, Math.min(record.currentChunkSize * 2, MAX_CHUNK_SIZE));
            sendNextChunk(transferId);
        } else {
            markTransferAsCompleted(transferId);
            finishTransfer(transferId);
        }
    }

    function sendFileCancel(transferId) {
        if (isOpen(controlChannel)) {
            try {
                sendControlMessage({ type: 'file_cancel', transferId: transferId });
            } catch {
                // the link is going down; its end cancels the other side too
            }
        }
    }

    function cancelFileTransfer(transferId) {
        const record = activeTransfers.get(transferId);
        if (!record || record.status === 'cancelled') {
            return;
        }
        record.status = 'cancelled';
        if (record.ackReceived) {
            sendFileCancel(transferId);
        } else {
            // A chunk is still on its way; the receiver gives it to the first unfinished
            // file, so it must be taken by this one before the cancel goes out.
            record.cancelPending = true;
        }
        markTransferAsCancelled(transferId, 'sent');
        if (sendQueue[0] !== transferId) {
            finishTransfer(transferId);
        }
    }

    function receiveAck(transferId) {
        const record = typeof transferId === 'string' ? activeTransfers.get(transferId) : undefined;
        if (!record) {
            return;
        }
        record.lastAckTime = Date.now();
        record.ackReceived = true;
        if (record.cancelPending) {
            record.cancelPending = false;
            sendFileCancel(transferId);
        }
        // An acknowledgement later than one polling interval after its chunk goes on at once
        // instead of at the next poll; chunks still leave at most one per interval.
        if (record.timer !== null && record.lastAckTime - record.lastSendTime >= ACK_POLL_INTERVAL_MS) {
            sendNextChunk(transferId);
        }
    }

    // ---- Receiving files

    function receiveAnnouncement(transferId, fileInfo) {
        const metadata = { name: fileInfo.name, size: fileInfo.size, type: fileInfo.type, transferId: transferId };
        if (incomingFiles.has(transferId)) {
            incomingFiles.delete(transferId);
            markTransferAsCancelled(transferId, 'received');
        }
        addFileMessage(metadata, 'received');
        if (metadata.size === 0) {
            completeFileReceive(transferId, new Blob([], { type: metadata.type }));
            return;
        }
        incomingFiles.set(transferId, { metadata: metadata, chunks: [], receivedSize: 0 });
    }

    function handleDataMessage(event) {
        // An empty message adds nothing, and acknowledging it would pace the wrong file.
        if (!(event.data instanceof ArrayBuffer) || event.data.byteLength === 0) {
            return;
        }
        let transferId = null;
        let record = null;
        for (const [id, candidate] of incomingFiles) {
            if (candidate.receivedSize < candidate.metadata.size) {
                transferId = id;
                record = candidate;
                break;
            }
        }
        if (!record) {
            return;
        }
        record.chunks.push(event.data);
        record.receivedSize += event.data.byteLength;
        updateFileProgress(transferId, percentOf(record.receivedSize, record.metadata.size), 'received');
        if (isOpen(controlChannel)) {
            sendControlMessage({ type: 'chunk-ack', transferId: transferId });
        }
        if (record.receivedSize >= record.metadata.size) {
            const blob = new Blob(record.chunks, { type: record.metadata.type });
            incomingFiles.delete(transferId);
            completeFileReceive(transferId, blob);
        }
    }

    function receiveCancel(transferId) {
        incomingFiles.delete(transferId);
        markTransferAsCancelled(transferId, 'received');
    }

    // Outgoing transfers stop and unfinished incoming files are dropped, both shown cancelled.
    function dropTransfers() {
        for (const [transferId, record] of activeTransfers) {
            clearTimeout(record.timer);
            record.status = 'cancelled';
            discardRead(record);
            markTransferAsCancelled(transferId, 'sent');
        }
        activeTransfers.clear();
        sendQueue.length = 0;
        for (const transferId of incomingFiles.keys()) {
            markTransferAsCancelled(transferId, 'received');
        }
        incomingFiles.clear();
    }

    // ---- Start

    function onFilesChosen() {
        for (const file of Array.from(fileInput.files)) {
            sendFile(file);
        }
        fileInput.value = '';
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
        copyCodeBtn.addEventListener('click', copySessionCode);
        toggleLanShareBtn.addEventListener('click', () => {
            toggleLanShare().catch(() => {});
        });
        endSessionBtn.addEventListener('click', endSession);
        selectFileBtn.addEventListener('click', () => fileInput.click());
        fileInput.addEventListener('change', onFilesChosen);
        sendMessageBtn.addEventListener('click', sendText);
        chatInput.addEventListener('keydown', onChatKeyDown);
        listen('peer-found', onPeerFound).catch(() => {});
        listen('peer-lost', onPeerLost).catch(() => {});
        listen('lan-broadcast-dropped', onLanBroadcastDropped).catch(() => {});
    }

    function initializeApp() {
        setupEventListeners();
        switchToOnlineMode();
    }

    initializeApp();
});
