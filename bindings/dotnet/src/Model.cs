// Model definitions: what the server says about its marker sets and rigid
// bodies (names, marker names, named integer values).
using System;

namespace Tirzel
{
    /// <summary>A named integer value of a model.</summary>
    public struct NamedValue
    {
        /// <summary>The value's name.</summary>
        public string Name;
        /// <summary>The value.</summary>
        public int Value;

        /// <summary>A value of the given name.</summary>
        public NamedValue(string name, int value) { Name = name; Value = value; }
    }

    /// <summary>
    /// One model definition.  The server application decides what the values
    /// mean; by convention a rigid body's model has a value "ID" equal to the
    /// body's id, so its Name is the body's name.
    /// </summary>
    public sealed class Model
    {
        /// <summary>The name of the marker set or rigid body the model defines.</summary>
        public string Name = string.Empty;
        /// <summary>The names of its markers, in the order the frames carry them.</summary>
        public string[] MarkerNames = Empty<string>.Array;
        /// <summary>Its named integer values.</summary>
        public NamedValue[] Values = Empty<NamedValue>.Array;

        /// <summary>The value of that name, if the model has one.</summary>
        public bool TryGetValue(string name, out int value)
        {
            foreach (NamedValue named in Values ?? Empty<NamedValue>.Array)
                if (named.Name == name)
                {
                    value = named.Value;
                    return true;
                }
            value = 0;
            return false;
        }

        internal static unsafe Model[] FromNative(NativeModels* list)
        {
            var models = new Model[list->Count];
            for (int i = 0; i < models.Length; ++i) models[i] = FromNative(list->Models + i);
            return models;
        }

        private static unsafe Model FromNative(NativeModel* native)
        {
            var model = new Model { Name = Text.FromNative(native->Name) ?? string.Empty };
            model.MarkerNames = new string[native->MarkerCount];
            for (int i = 0; i < model.MarkerNames.Length; ++i)
                model.MarkerNames[i] = Text.FromNative(native->MarkerNames[i]) ?? string.Empty;
            model.Values = new NamedValue[native->ValueCount];
            for (int i = 0; i < model.Values.Length; ++i)
                model.Values[i] = new NamedValue(Text.FromNative(native->ValueNames[i]) ?? string.Empty, native->Values[i]);
            return model;
        }
    }
}
