"use strict";
// The users file: one line per user, "name:scrypt:N:r:p:salt:hash" with salt and hash in
// base64. Only salted hashes are stored; a password is checked in constant time.
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

const kScrypt = { N: 16384, r: 8, p: 1 };
const kHashBytes = 32;
const kMaxFileBytes = 1 << 20;
const kMaxPasswordBytes = 1024;
const kNamePattern = /^[A-Za-z0-9_.@-]{1,64}$/;

function scrypt(password, salt, { N, r, p }) {
    return new Promise((resolve, reject) => {
        crypto.scrypt(password, salt, kHashBytes, { N, r, p, maxmem: 64 * 1024 * 1024 }, (err, key) =>
            (err ? reject(err) : resolve(key)));
    });
}

// The users of `file` (Map name -> record); a file that is missing is empty. A file larger
// than 1 MiB, or one that others may write, is refused.
function loadUsers(file) {
    const users = new Map();
    let st;
    try {
        st = fs.statSync(file);
    } catch (err) {
        if (err.code === "ENOENT") return users;
        throw err;
    }
    if (st.size > kMaxFileBytes) throw new Error(`${file} is larger than 1 MiB`);
    if (st.mode & 0o022) throw new Error(`${file} may be written by others: refused`);
    for (const line of fs.readFileSync(file, "utf8").split("\n")) {
        const f = line.trim().split(":");
        if (f.length !== 7 || f[1] !== "scrypt" || !kNamePattern.test(f[0])) continue;
        const [name, , N, r, p, salt, hash] = f;
        users.set(name, { N: Number(N), r: Number(r), p: Number(p), salt: Buffer.from(salt, "base64"),
            hash: Buffer.from(hash, "base64") });
    }
    return users;
}

async function addUser(file, name, password) {
    if (!kNamePattern.test(name)) throw new Error(`a user name is 1-64 letters, digits or _ . @ -: ${name}`);
    if (!password || Buffer.byteLength(password) > kMaxPasswordBytes) throw new Error("the password is empty or too long");
    const users = loadUsers(file);
    const salt = crypto.randomBytes(16);
    const hash = await scrypt(password, salt, kScrypt);
    users.set(name, { ...kScrypt, salt, hash });
    const text = [...users].map(([n, u]) =>
        `${n}:scrypt:${u.N}:${u.r}:${u.p}:${u.salt.toString("base64")}:${u.hash.toString("base64")}\n`).join("");
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const tmp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, text, { mode: 0o600 });
    fs.renameSync(tmp, file);
}

async function checkPassword(users, name, password) {
    const u = users.get(name);
    if (typeof password !== "string" || Buffer.byteLength(password) > kMaxPasswordBytes) return false;
    // An unknown name costs the same as a wrong password.
    const record = u || { ...kScrypt, salt: Buffer.alloc(16), hash: Buffer.alloc(kHashBytes) };
    if (record.N > 1 << 20 || record.r > 32 || record.p > 16) return false;
    const got = await scrypt(password, record.salt, record);
    return Boolean(u) && got.length === record.hash.length && crypto.timingSafeEqual(got, record.hash);
}

module.exports = { loadUsers, addUser, checkPassword };
