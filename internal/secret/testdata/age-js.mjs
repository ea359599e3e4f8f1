// Encrypts or decrypts one file with the age-encryption npm package:
//   node age-js.mjs encrypt|decrypt <in> <out> [work factor]
// The package's entry file comes in AGE_JS, the passphrase in AGE_PASSPHRASE.
import { readFileSync, writeFileSync } from "node:fs";

const [mode, input, output, workFactor] = process.argv.slice(2);
const age = await import(process.env.AGE_JS);
const passphrase = process.env.AGE_PASSPHRASE;

if (mode === "encrypt") {
  const e = new age.Encrypter();
  e.setPassphrase(passphrase);
  e.setScryptWorkFactor(Number(workFactor));
  writeFileSync(output, await e.encrypt(readFileSync(input)));
} else {
  const d = new age.Decrypter();
  d.addPassphrase(passphrase);
  writeFileSync(output, await d.decrypt(readFileSync(input)));
}
