export default [
  {
    files: ['src/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      // Browser names the page uses; the language's own built-ins come with ecmaVersion.
      globals: {
        window: 'readonly', document: 'readonly', navigator: 'readonly',
        setTimeout: 'readonly', clearTimeout: 'readonly',
        RTCPeerConnection: 'readonly', RTCSessionDescription: 'readonly', RTCIceCandidate: 'readonly',
        FileReader: 'readonly', Blob: 'readonly', URL: 'readonly', io: 'readonly',
        crypto: 'readonly', globalThis: 'readonly', IDBKeyRange: 'readonly', console: 'readonly',
        TextEncoder: 'readonly', TextDecoder: 'readonly', ReadableStream: 'readonly', Worker: 'readonly',
      },
    },
    rules: {
      eqeqeq: 'error',
      curly: 'error',
      'no-shadow': 'error',
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-undef': 'error',
      'no-unused-vars': 'error',
    },
  },
];
